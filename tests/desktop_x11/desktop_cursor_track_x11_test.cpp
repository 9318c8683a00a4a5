// The cursor track of a recording of one monitor, on a real X server: the positions are on the
// recorded monitor, wherever it lies on the desktop.
#include "fake_capture.h"
#include "platform/x11_platform.h"
#include "recorder/cursor.h"
#include "recorder/recorder.h"
#include "util/process.h"

#include <gtest/gtest.h>

// Last: X.h defines macros (None, CursorShape) that the names above would meet.
#include <X11/Xlib.h>

namespace {

void xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    auto r = run_process(args);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success()) << r->stderr_bytes;
}

} // namespace

TEST(CursorTrack, PositionsAreOnTheRecordedMonitor) {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    // The main monitor on the left, a second one right of it, a third inside the second.
    xrandr({"--setmonitor", "*left", "720/190x900/240+0+0", "none"});
    xrandr({"--setmonitor", "right", "720/190x900/240+720+0", "none"});
    xrandr({"--setmonitor", "inner", "400/100x300/80+1040+600", "none"});

    TestApp t;
    FakeCapture helper{t};
    t.config.timings.stop_exit_poll = std::chrono::milliseconds(2);
    t.config.timings.stop_file_poll = std::chrono::milliseconds(2);
    X11Platform platform;
    App app{t.state, t.shell, platform, t.runtime, t.config};

    struct Case {
        const char* monitor;
        int root_x, root_y; // where the pointer is on the X screen
        double x, y;        // where the track has it
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"left", 100, 50, 100, 50, 720, 900},
        {"right", 1000, 300, 280, 300, 720, 900},
        {"inner", 1100, 700, 60, 100, 400, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitor);
        XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, c.root_x, c.root_y);
        XSync(x, False);
        auto id = static_cast<DisplayId>(XInternAtom(x, c.monitor, False));
        auto started = recorder::start(app, recorder::CaptureMode::Screen, std::nullopt, id);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(wait_until([] { return recorder::cursor::EVENTS.get().size() >= 3; }));
        auto stopped = recorder::stop(app);
        ASSERT_TRUE(stopped) << stopped.error();

        auto track = t.state.last_recording.get()->cursor_track;
        EXPECT_EQ(track.screen_width, c.width);
        EXPECT_EQ(track.screen_height, c.height);
        ASSERT_FALSE(track.events.empty());
        for (const CursorEvent& e : track.events) {
            EXPECT_EQ(e.x, c.x);
            EXPECT_EQ(e.y, c.y);
        }
    }
    XCloseDisplay(x);
}
