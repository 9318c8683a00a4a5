// The shell's start-up, memory and bridge figures, each from fresh runs of mavu_shell_bench_app.
// Needs a desktop: run it through tests/gui/run-under-x (the target run_shell_bench does).
#include "util/process.h"
#include "util/text.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <sstream>
#include <string>

namespace {

// One run of the app: its first output line (the process is waited for).
std::string run_app(const std::string& mode) {
    auto run = run_process({MAVU_SHELL_BENCH_APP, mode});
    if (!run || !run->success()) return {};
    auto lines = split_lines(run->stdout_bytes);
    return lines.empty() ? std::string() : lines.front();
}

void StartToToolbarLoaded(benchmark::State& state) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto child = spawn_process({MAVU_SHELL_BENCH_APP, "start"}, {Stdin::Null, true, false});
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        LineReader lines(child->stdout_fd.get());
        auto line = lines.next();
        auto elapsed = std::chrono::steady_clock::now() - start;
        (void)wait_exit_unreaped(child->pid);
        reap(child->pid);
        if (line != "loaded") {
            state.SkipWithError("the app did not load its toolbar page");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(StartToToolbarLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void MemoryWithToolbarOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream line(run_app("memory"));
        std::string tag;
        long total = 0, program = 0, web = 0, network = 0;
        if (!(line >> tag >> total >> program >> web >> network) || tag != "pss") {
            state.SkipWithError("no memory figures");
            return;
        }
        state.counters["pss_total_MiB"] = double(total) / 1024;
        state.counters["pss_program_MiB"] = double(program) / 1024;
        state.counters["pss_web_MiB"] = double(web) / 1024;
        state.counters["pss_network_MiB"] = double(network) / 1024;
    }
}
BENCHMARK(MemoryWithToolbarOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

void BridgeRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream line(run_app("roundtrip"));
        std::string tag;
        double median = 0, p99 = 0;
        if (!(line >> tag >> median >> p99) || tag != "roundtrip") {
            state.SkipWithError("no round-trip figures");
            return;
        }
        state.counters["median_us"] = median;
        state.counters["p99_us"] = p99;
    }
}
BENCHMARK(BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
