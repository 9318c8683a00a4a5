// resolve_asset of the largest page (lookup + Brotli decompression into a fresh buffer), and a
// trivial synchronous command through invoke_handler.

#include "page_bridge/context.h"
#include "test_app.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

void resolve_largest_page(benchmark::State& state) {
    // Picks the asset with the largest size; among equal sizes, max_element keeps the first one
    // found.
    const Asset& largest = *std::ranges::max_element(asset_map(), {}, &Asset::size);
    state.SetLabel(std::string(largest.key) + ", " + std::to_string(largest.size) + " bytes");
    for (auto _ : state) {
        auto asset = resolve_asset(largest.key);
        benchmark::DoNotOptimize(asset);
    }
    // Throughput counts the asset's size once per iteration; for example, 1,000 iterations of a
    // 40,000-byte asset report 40,000,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest.size));
}
BENCHMARK(resolve_largest_page);

void invoke_sync_command(benchmark::State& state) {
    TestApp t;
    // Each callback run during the loop adds one here, so the count matches the iteration count
    // only if every call was answered.
    benchmark::IterationCount answers = 0;
    for (auto _ : state) {
        const bool handled =
            invoke_handler(t.app, Invocation{"get_api_url", nlohmann::json::object(), "toolbar",
                                             [&](CommandResult r) {
                                                 benchmark::DoNotOptimize(r);
                                                 ++answers;
                                             }});
        benchmark::DoNotOptimize(handled);
    }
    // A shortfall fails the run instead of reporting a time for calls that never completed.
    if (answers != state.iterations()) state.SkipWithError("a call was not answered");
}
BENCHMARK(invoke_sync_command);

} // namespace

BENCHMARK_MAIN();
