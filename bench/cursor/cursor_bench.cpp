// Run: build/<preset>/bench/cursor/mavu_bench_cursor [--rounds N] [--seconds S] [--only-ratio]
// (starts its own Xvfb, 1440x900)
//
// First the cost of single calls (Google Benchmark):
//   BM_Sample/<row>   one get_cursor_state with the pointer over a window showing the themed
//                     cursor of the first (left_ptr) or last (context-menu) fingerprint row
//   BM_PointerOnly    the pointer part alone
//   BM_CurrentImage   the current cursor image alone
//
// Then the sampler thread against its anchor, a bare loop that only sleeps 16 ms at a time, run
// turn about (A B B A ...) for the same span each, first with the pointer still, then with
// another process moving it 60 times a second across two windows with different cursors. CPU
// counts this process (the sampler or the loop is its only busy thread) plus the X server,
// which answers the sampler's requests. Prints each side's median and spread and the ratio of
// the medians; the sampler's period lateness (median, p99) shows it keeps its 16 ms.
#include "platform/x11_platform.h"
#include "recorder/cursor.h"
#include "util/process.h"
#include "xvfb_server.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// ---- the sampler against the bare loop

double cpu_seconds_self() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of all threads of a process in nanoseconds' resolution: clock ticks (10 ms) are too
// coarse for a server that is mostly asleep.
double cpu_seconds_of(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) total += ns / 1e9;
    }
    return total;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Round {
    double self_pct = 0;   // this process, % of one core
    double server_pct = 0; // the X server
    double total() const { return self_pct + server_pct; }
    std::vector<double> lateness_ms; // the sampler's only
};

template <class Body> Round measure(Body body) {
    double self_before = cpu_seconds_self(), server_before = cpu_seconds_of(SERVER->pid());
    auto start = Clock::now();
    Round round = body();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    round.self_pct = (cpu_seconds_self() - self_before) / wall * 100.0;
    round.server_pct = (cpu_seconds_of(SERVER->pid()) - server_before) / wall * 100.0;
    return round;
}

Round sampler_round(std::chrono::milliseconds span) {
    return measure([span] {
        recorder::cursor::start_tracking(*PLATFORM, 16ms);
        std::this_thread::sleep_for(span);
        auto events = recorder::cursor::stop_tracking(50ms);
        Round r;
        for (std::size_t i = 1; i < events.size(); ++i)
            r.lateness_ms.push_back(events[i].time_ms - events[i - 1].time_ms - 16.0);
        return r;
    });
}

// The anchor: what a 16 ms period costs with nothing done in it. It ends the way the sampler
// does (a flag, then 50 ms), so both spans match.
Round bare_loop_round(std::chrono::milliseconds span) {
    return measure([span] {
        auto running = std::make_shared<std::atomic<bool>>(true);
        std::thread([running] {
            while (running->load())
                std::this_thread::sleep_for(16ms);
        }).detach();
        std::this_thread::sleep_for(span);
        running->store(false);
        std::this_thread::sleep_for(50ms);
        return Round{};
    });
}

struct Spread {
    double median, min, max;
};
Spread spread(const std::vector<Round>& rounds, double (*pick)(const Round&)) {
    std::vector<double> v;
    for (const auto& r : rounds)
        v.push_back(pick(r));
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void compare(const char* scenario, int rounds, std::chrono::milliseconds span) {
    std::vector<Round> bare, sampler;
    for (int i = 0; i < rounds; ++i) {
        // A B B A: a drift in the machine's load falls on both sides alike.
        if (i % 2 == 0) {
            bare.push_back(bare_loop_round(span));
            sampler.push_back(sampler_round(span));
        } else {
            sampler.push_back(sampler_round(span));
            bare.push_back(bare_loop_round(span));
        }
    }
    auto total = [](const Round& r) { return r.total(); };
    auto self = [](const Round& r) { return r.self_pct; };
    auto server = [](const Round& r) { return r.server_pct; };
    Spread b = spread(bare, total), s = spread(sampler, total);
    Spread bs = spread(bare, self), ss = spread(sampler, self);
    Spread bx = spread(bare, server), sx = spread(sampler, server);
    std::vector<double> lateness;
    for (const auto& r : sampler)
        lateness.insert(lateness.end(), r.lateness_ms.begin(), r.lateness_ms.end());
    fmt::print("| {} | {:.3f} % ({:.3f}–{:.3f}) = {:.3f} + {:.3f} | {:.3f} % ({:.3f}–{:.3f}) = "
               "{:.3f} + {:.3f} | {:.2f}× | {:.2f} / {:.2f} ms |\n",
               scenario, b.median, b.min, b.max, bs.median, bx.median, s.median, s.min, s.max,
               ss.median, sx.median, s.median / b.median, percentile(lateness, 0.5),
               percentile(lateness, 0.99));
    std::fflush(stdout);
}

// Moves the pointer in a circle across both windows, 60 times a second, as a hand on a mouse
// would (through XTest, so the server sees device input), until it is killed.
int move_pointer() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    for (long step = 0;; ++step) {
        double angle = static_cast<double>(step) * 2 * M_PI / 120.0;
        XTestFakeMotionEvent(d, 0, 400 + static_cast<int>(150 * std::cos(angle)),
                             200 + static_cast<int>(150 * std::sin(angle)), CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(16ms);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--move-pointer") == 0) return move_pointer();
    int rounds = 6;
    auto span = 5000ms;
    bool only_ratio = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(2, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc)
            span = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000.0));
        else if (arg == "--only-ratio")
            only_ratio = true;
        else
            rest.push_back(argv[i]);
    }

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

    if (!only_ratio) {
        int bench_argc = static_cast<int>(rest.size());
        benchmark::Initialize(&bench_argc, rest.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    // The fingerprints are built once per process; not in the first round's figures.
    recorder::cursor::get_cursor_state(platform);
    fmt::print("\nSampler against a bare 16 ms sleep loop, {} rounds of {} s each, turn about; "
               "CPU in % of one core, this process + the X server (median, min–max).\n\n",
               rounds, static_cast<double>(span.count()) / 1000.0);
    fmt::print("| pointer | bare loop | sampler | ratio | sampler lateness median / p99 |\n");
    fmt::print("|---|---|---|---|---|\n");
    point_at(1);
    compare("still", rounds, span);

    auto mover = spawn_process({"/proc/self/exe", "--move-pointer"}, {.stdin_mode = Stdin::Null});
    if (!mover) {
        std::fprintf(stderr, "cannot start the pointer mover: %s\n", mover.error().c_str());
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    compare("moving, 60 Hz", rounds, span);
    ::kill(mover->pid, SIGTERM);
    ::waitpid(mover->pid, nullptr, 0);
    XCloseDisplay(DPY);
    return 0;
}
