// Encoding an hour-long cursor track: 225,000 samples.
#include "uploader/cursor_encode.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

// Builds n samples spaced 16 ms apart, with a further 0, 0.37 or 0.74 ms cycling every three
// samples. x swings 1280 ± 1200 and y swings 720 ± 700, so they stay within 80–2480 and 20–1420.
// The shape cycles through cast values 0–19, and the last field flips every 40 samples.
CursorRecording long_track(std::size_t n) {
    CursorRecording rec{{}, 2560, 1440};
    rec.events.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) * 16.0 + 0.37 * static_cast<double>(i % 3);
        rec.events.push_back({t, 1280 + 1200 * std::sin(t / 900.0), 720 + 700 * std::cos(t / 700.0),
                              static_cast<CursorShape>(i % 20), (i / 40) % 2 == 0});
    }
    return rec;
}

void BM_EncodeCursorBinary(benchmark::State& state) {
    CursorRecording rec = long_track(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto bytes = uploader::cursor_encode::encode_cursor_binary(rec);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Counts 12 bytes plus 7 per sample for each iteration; at 225,000 samples that is 1,575,012
    // bytes.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(12 + 7 * state.range(0)));
}
// 225,000 samples at 16 ms apart make 3,600 s, the hour the benchmark is named for.
BENCHMARK(BM_EncodeCursorBinary)->Arg(225000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
