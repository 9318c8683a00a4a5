// Run: build/<preset>/bench/cursor/mavu_bench_cursor   (starts its own Xvfb, 1440x900)
//
// BM_Sample/<row>      one get_cursor_state with the pointer over a window showing the themed
//                      cursor of the first (left_ptr) or last (context-menu) fingerprint row
// BM_PointerOnly       the XQueryPointer part alone
// BM_CurrentImage      the XFixes current cursor image alone
// BM_SamplerTenSeconds the real sampler thread for 10 s: CPU of this process (the sampler is
//                      its only busy thread) and of the X server, and the sample period's
//                      lateness against the nominal 16 ms (median, p99)
// BM_BareSleepLoopTenSeconds  baseline: a thread that only sleeps 16 ms at a time for 10 s, the
//                      CPU that the machine charges for the wake-ups alone
#include "platform/x11_platform.h"
#include "recorder/cursor.h"
#include "xvfb_server.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

std::unique_ptr<XvfbServer> SERVER;
Display* DPY = nullptr;
X11Platform* PLATFORM = nullptr;

// Two windows side by side: one with the arrow, one with the context-menu cursor.
void make_windows() {
    const char* names[] = {"left_ptr", "context-menu"};
    for (int i = 0; i < 2; ++i) {
        XSetWindowAttributes attrs{};
        attrs.cursor = XcursorLibraryLoadCursor(DPY, names[i]);
        attrs.event_mask = StructureNotifyMask;
        ::Window w =
            XCreateWindow(DPY, DefaultRootWindow(DPY), i * 400, 0, 400, 400, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWCursor | CWEventMask, &attrs);
        XMapWindow(DPY, w);
        XEvent ev;
        do
            XWindowEvent(DPY, w, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
    }
}

void point_at(int window) {
    XWarpPointer(DPY, None, DefaultRootWindow(DPY), 0, 0, 0, 0, window * 400 + 200, 200);
    XSync(DPY, False);
    std::this_thread::sleep_for(50ms);
}

void BM_Sample(benchmark::State& state) {
    point_at(static_cast<int>(state.range(0)));
    recorder::cursor::get_cursor_state(*PLATFORM); // builds the fingerprints
    for (auto _ : state)
        benchmark::DoNotOptimize(recorder::cursor::get_cursor_state(*PLATFORM));
    state.SetLabel(state.range(0) == 0 ? "left_ptr (row 1)" : "context-menu (row 14)");
}
BENCHMARK(BM_Sample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PointerOnly(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(PLATFORM->pointer_state());
}
BENCHMARK(BM_PointerOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CurrentImage(benchmark::State& state) {
    point_at(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(PLATFORM->current_cursor_image());
}
BENCHMARK(BM_CurrentImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

double cpu_seconds_self() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_SamplerTenSeconds(benchmark::State& state) {
    point_at(1);
    for (auto _ : state) {
        double self_before = cpu_seconds_self(), server_before = cpu_seconds_of(SERVER->pid());
        recorder::cursor::start_tracking(*PLATFORM, 16ms);
        std::this_thread::sleep_for(10s);
        auto events = recorder::cursor::stop_tracking(50ms);
        double self_cpu = cpu_seconds_self() - self_before;
        double server_cpu = cpu_seconds_of(SERVER->pid()) - server_before;

        std::vector<double> lateness;
        for (std::size_t i = 1; i < events.size(); ++i)
            lateness.push_back(events[i].time_ms - events[i - 1].time_ms - 16.0);
        state.counters["samples"] = static_cast<double>(events.size());
        state.counters["sampler_cpu_%"] = self_cpu / 10.0 * 100.0;
        state.counters["xserver_cpu_%"] = server_cpu / 10.0 * 100.0;
        state.counters["late_median_ms"] = percentile(lateness, 0.5);
        state.counters["late_p99_ms"] = percentile(lateness, 0.99);
    }
}
BENCHMARK(BM_SamplerTenSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSleepLoopTenSeconds(benchmark::State& state) {
    for (auto _ : state) {
        double before = cpu_seconds_self();
        std::thread([] {
            auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(16ms);
        }).join();
        state.counters["loop_cpu_%"] = (cpu_seconds_self() - before) / 10.0 * 100.0;
    }
}
BENCHMARK(BM_BareSleepLoopTenSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    SERVER = XvfbServer::start();
    if (!SERVER) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    DPY = XOpenDisplay(SERVER->display().c_str());
    if (!DPY) return 1;
    make_windows();
    X11Platform platform;
    PLATFORM = &platform;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(DPY);
    return 0;
}
