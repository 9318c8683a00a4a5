// Run: build/<preset>/bench/cursor/mavu_bench_cursor_offset [--size N] [--runs R]
// (starts its own Xvfb, 1440x900)
//
// When the first cursor sample of a recording is in, on the cursor clock. The sampler holds the
// clock for a whole sample, so a first video frame that reads the clock during the first sample
// waits for its end: whatever the first sample costs shows as a shift of the whole cursor track
// against the video.
//
// The pointer rests over a window whose cursor (hand2) is drawn at the desktop's cursor size, as
// a toolkit draws it. Without --size that is the theme's default size for this screen; with
// --size N the server's Xcursor.size resource is set to N first (as xrdb does for a desktop), so
// both the toolkit and the tracker use N. Each run is a new process, so its first recording is
// the process's first, which loads the theme's images; the same process then records a second
// time, with everything loaded, as the reference.
//
// Per run: how long start_tracking took (the caller's wait), and for each recording when its
// first sample began and when it was in (the time the thread start takes is in both). Prints
// each run and the medians.
#include "platform/x11_platform.h"
#include "recorder/cursor.h"
#include "util/process.h"
#include "xvfb_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reading {
    double start_ms = 0;  // how long start_tracking took
    double sample_ms = 0; // the first sample's time: when it began, on the cursor clock
    double ready_ms = 0;  // when it was in, on the cursor clock
};

// One recording's start as the recorder does it; the first sample is watched for.
Reading one_recording(X11Platform& platform) {
    using recorder::cursor::EVENTS;
    const auto before = Clock::now();
    recorder::cursor::start_tracking(platform, 16ms);
    const auto started = Clock::now();
    while (EVENTS.lock()->empty())
        std::this_thread::sleep_for(50us);
    const auto in = Clock::now();
    Reading r;
    r.start_ms = std::chrono::duration<double, std::milli>(started - before).count();
    r.sample_ms = EVENTS.lock()->front().time_ms;
    const auto zero = *recorder::cursor::START_TIME.get();
    r.ready_ms = std::chrono::duration<double, std::milli>(in - zero).count();
    std::this_thread::sleep_for(50ms);
    recorder::cursor::stop_tracking(50ms);
    return r;
}

// The child: two recordings in one process, the first one loading the cursor images.
int measure() {
    X11Platform platform;
    Reading first = one_recording(platform);
    Reading second = one_recording(platform);
    std::printf("RESULT %.3f %.3f %.3f %.3f %.3f\n", first.start_ms, first.sample_ms,
                first.ready_ms, second.sample_ms, second.ready_ms);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return measure();
    int size = 0;
    int runs = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--size")
            size = std::atoi(argv[i + 1]);
        else if (arg == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }

    auto server = XvfbServer::start();
    if (!server) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    if (size > 0) {
        auto merged =
            run_process({"sh", "-c", fmt::format("echo 'Xcursor.size: {}' | xrdb -merge", size)});
        if (!merged || !merged->success()) {
            std::fprintf(stderr, "xrdb failed\n");
            return 1;
        }
    }
    Display* d = XOpenDisplay(server->display().c_str());
    if (!d) return 1;
    const int drawn = XcursorGetDefaultSize(d);
    XcursorImage* image = XcursorLibraryLoadImage("hand2", XcursorGetTheme(d), drawn);
    if (!image) {
        std::fprintf(stderr, "the theme has no hand2 cursor\n");
        return 1;
    }
    const unsigned width = image->width;
    XSetWindowAttributes attrs{};
    attrs.cursor = XcursorImageLoadCursor(d, image);
    XcursorImageDestroy(image);
    attrs.event_mask = StructureNotifyMask;
    ::Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 400, 400, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWCursor | CWEventMask, &attrs);
    XMapWindow(d, w);
    XEvent ev;
    do
        XWindowEvent(d, w, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 200);
    XSync(d, False);

    fmt::print("theme {}, cursor size {} (drawn {} px wide), {} runs\n",
               XcursorGetTheme(d) ? XcursorGetTheme(d) : "(none)", drawn, width, runs);
    fmt::print("| run | start_tracking | first recording: sample begun / in | second recording: "
               "sample begun / in |\n|---|---|---|---|\n");
    std::vector<double> starts, begun1, in1, begun2, in2;
    for (int run = 0; run < runs; ++run) {
        auto out = run_process({"/proc/self/exe", "--measure"});
        if (!out || !out->success()) {
            std::fprintf(stderr, "a measuring run failed\n");
            return 1;
        }
        std::istringstream lines(out->stdout_bytes);
        std::string line;
        while (std::getline(lines, line)) {
            double v[5] = {};
            if (std::sscanf(line.c_str(), "RESULT %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3],
                            &v[4]) != 5)
                continue;
            starts.push_back(v[0]);
            begun1.push_back(v[1]);
            in1.push_back(v[2]);
            begun2.push_back(v[3]);
            in2.push_back(v[4]);
            fmt::print("| {} | {:.2f} ms | {:.2f} / {:.2f} ms | {:.2f} / {:.2f} ms |\n", run + 1,
                       v[0], v[1], v[2], v[3], v[4]);
        }
    }
    fmt::print("| median | {:.2f} ms | {:.2f} / {:.2f} ms | {:.2f} / {:.2f} ms |\n", median(starts),
               median(begun1), median(in1), median(begun2), median(in2));
    XCloseDisplay(d);
    return 0;
}
