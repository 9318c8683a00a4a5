// The cursor part of the X11 layer on a real X server: where the pointer is, whether the left
// button is down, and which standard cursor is showing.
#include "platform/x11_platform.h"
#include "recorder/cursor.h"
#include "util/process.h"
#include "xvfb_server.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

// X.h defines CursorShape as a macro; the shape type is named before it comes in.
using Shape = CursorShape;

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

using recorder::cursor::get_cursor_state;

namespace {

struct XDisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

class X11Cursor : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        dpy.reset(XOpenDisplay(xvfb->display().c_str()));
        ASSERT_TRUE(dpy);
    }

    void warp(int x, int y) {
        XWarpPointer(dpy.get(), None, DefaultRootWindow(dpy.get()), 0, 0, 0, 0, x, y);
        XSync(dpy.get(), False);
    }

    // A mapped window at (x, y) showing the cursor.
    void add_window(int x, int y, ::Cursor cursor) {
        Display* d = dpy.get();
        XSetWindowAttributes attrs{};
        attrs.cursor = cursor;
        attrs.event_mask = StructureNotifyMask;
        ::Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, 100, 100, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWCursor | CWEventMask, &attrs);
        XMapWindow(d, w);
        XEvent ev;
        do
            XWindowEvent(d, w, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
    }

    // One cursor of the X cursor font.
    void add_window(int x, int y, unsigned shape) {
        add_window(x, y, XCreateFontCursor(dpy.get(), shape));
    }

    // A cursor of the theme at a nominal size, as a toolkit with its own cursor size makes it;
    // the image's width, 0 when the theme has no such cursor.
    unsigned add_themed_window(int x, int y, const char* name, int size) {
        Display* d = dpy.get();
        XcursorImage* image = XcursorLibraryLoadImage(name, XcursorGetTheme(d), size);
        if (!image) return 0;
        unsigned width = image->width;
        add_window(x, y, XcursorImageLoadCursor(d, image));
        XcursorImageDestroy(image);
        return width;
    }

    // Samples until the sample satisfies pred (the server updates the cursor asynchronously).
    template <class Pred> recorder::cursor::CursorState sample_until(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto state = get_cursor_state(platform);
        while (!pred(state) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = get_cursor_state(platform);
        }
        return state;
    }

    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<Display, XDisplayCloser> dpy;
    X11Platform platform;
};

TEST_F(X11Cursor, WarpedPointerAndLeftButtonAreSampled) {
    warp(321, 654);
    auto state = get_cursor_state(platform);
    EXPECT_EQ(state.x, 321);
    EXPECT_EQ(state.y, 654);
    EXPECT_FALSE(state.pressed);

    ASSERT_TRUE(run_process({"xdotool", "mousedown", "1"}));
    EXPECT_TRUE(get_cursor_state(platform).pressed);
    ASSERT_TRUE(run_process({"xdotool", "mouseup", "1"}));
    EXPECT_FALSE(get_cursor_state(platform).pressed);
}

// The layer reads the pointer only once the server has reported pointer input, so every way the
// pointer moves must be reported: warps by other clients come with no device input at all.
TEST_F(X11Cursor, EveryMoveIsSeenByTheNextSample) {
    const std::pair<int, int> positions[] = {{10, 10},   {11, 10}, {700, 450},
                                             {700, 451}, {0, 0},   {1439, 899}};
    get_cursor_state(platform);
    for (auto [x, y] : positions) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        warp(x, y);
        auto state = get_cursor_state(platform);
        EXPECT_EQ(state.x, x);
        EXPECT_EQ(state.y, y);
    }
    // Device input (XTest) with a press in between, sampled after each step.
    ASSERT_TRUE(run_process({"xdotool", "mousedown", "1"}));
    EXPECT_TRUE(get_cursor_state(platform).pressed);
    warp(40, 30);
    auto dragged = get_cursor_state(platform);
    EXPECT_EQ(dragged.x, 40);
    EXPECT_TRUE(dragged.pressed);
    ASSERT_TRUE(run_process({"xdotool", "mouseup", "1"}));
    EXPECT_FALSE(get_cursor_state(platform).pressed);
}

// While the pointer rests, the pause before a sample watches for reports instead of the sample
// looking: a move during a pause must still be seen by the sample after it, whether the pause
// had rested before (watched) or the pointer was moving (plain sleep).
TEST_F(X11Cursor, AMoveDuringAPauseIsSeenByTheSampleAfterIt) {
    using namespace std::chrono_literals;
    warp(100, 100);
    get_cursor_state(platform);
    for (int x : {200, 300, 400}) {
        SCOPED_TRACE(x);
        if (x != 300) {
            // A pause and a sample with nothing reported: the pointer rests.
            platform.wait_between_samples(20ms);
            get_cursor_state(platform);
        }
        std::thread mover([x] {
            std::this_thread::sleep_for(10ms);
            run_process({"xdotool", "mousemove", std::to_string(x), "100"});
        });
        platform.wait_between_samples(1000ms);
        mover.join();
        EXPECT_EQ(get_cursor_state(platform).x, x);
    }
    // A pause in which nothing came changes nothing.
    platform.wait_between_samples(20ms);
    EXPECT_EQ(get_cursor_state(platform).x, 400);
}

// Neither a new cursor under a still pointer nor a new main monitor moves the pointer; both are
// still seen.
TEST_F(X11Cursor, ChangesUnderAStillPointerAreSeen) {
    Display* d = dpy.get();
    ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 400, 0, 0, 0);
    XDefineCursor(d, w, XCreateFontCursor(d, XC_left_ptr));
    XMapWindow(d, w);
    warp(300, 200);
    EXPECT_EQ(sample_until([](const auto& s) { return s.shape == Shape::Arrow; }).shape,
              Shape::Arrow);

    XDefineCursor(d, w, XCreateFontCursor(d, XC_hand2));
    XSync(d, False);
    EXPECT_EQ(sample_until([](const auto& s) { return s.shape == Shape::PointingHand; }).shape,
              Shape::PointingHand);

    ASSERT_TRUE(run_process({"xrandr", "--setmonitor", "*right", "720/190x900/240+200+0", "none"}));
    EXPECT_EQ(sample_until([](const auto& s) { return s.x == 100; }).x, 100);
}

TEST_F(X11Cursor, PositionIsRelativeToThePrimaryMonitor) {
    warp(800, 100);
    EXPECT_EQ(get_cursor_state(platform).x, 800);

    // A primary monitor on the right half: global coordinates start at its corner.
    ASSERT_TRUE(run_process({"xrandr", "--setmonitor", "*right", "720/190x900/240+720+0", "none"}));
    warp(800, 100);
    auto state = sample_until([](const auto& s) { return s.x == 80; });
    EXPECT_EQ(state.x, 80);
    EXPECT_EQ(state.y, 100);
    // Left of the primary monitor is negative, not clamped.
    warp(10, 5);
    EXPECT_EQ(get_cursor_state(platform).x, -710);
}

TEST_F(X11Cursor, WithoutPrimaryOrCornerMonitorTheFirstListedIsTheOrigin) {
    // The screen's own monitor replaced by one on the right half, none primary.
    ASSERT_TRUE(
        run_process({"xrandr", "--setmonitor", "right", "720/190x900/240+720+0", "screen"}));
    warp(800, 100);
    auto state = sample_until([](const auto& s) { return s.x == 80; });
    EXPECT_EQ(state.x, 80);
    EXPECT_EQ(state.y, 100);
}

TEST_F(X11Cursor, ShownCursorIsRecognisedFromTheTheme) {
    struct Case {
        unsigned font_shape;
        Shape expected;
    };
    const Case cases[] = {
        {XC_xterm, Shape::IBeam},
        {XC_hand2, Shape::PointingHand},
        {XC_left_ptr, Shape::Arrow},
        {XC_crosshair, Shape::Crosshair},
        {XC_sb_h_double_arrow, Shape::ResizeLeftRight},
        {XC_sb_v_double_arrow, Shape::ResizeUpDown},
        {XC_left_side, Shape::ResizeLeft},
        {XC_bottom_side, Shape::ResizeDown},
    };
    int x = 0;
    for (const auto& c : cases) {
        add_window(x, 300, c.font_shape);
        x += 150;
    }
    x = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.font_shape);
        warp(x + 50, 350);
        auto state = sample_until([&](const auto& s) { return s.shape == c.expected; });
        EXPECT_EQ(state.shape, c.expected);
        x += 150;
    }
    // The server's own root cursor is no standard cursor of the theme.
    warp(1400, 850);
    EXPECT_EQ(sample_until([](const auto& s) { return s.shape == Shape::Arrow; }).shape,
              Shape::Arrow);
}

// Toolkits draw the cursor at the size their own settings ask for, which need not be ours: a
// standard cursor is recognised at every size the theme draws it.
TEST_F(X11Cursor, ShapeIsRecognisedAtAnyCursorSize) {
    struct Case {
        const char* name;
        int size;
        Shape expected;
    };
    const Case cases[] = {
        {"xterm", 32, Shape::IBeam},         {"xterm", 48, Shape::IBeam},
        {"hand2", 32, Shape::PointingHand},  {"hand2", 48, Shape::PointingHand},
        {"crosshair", 48, Shape::Crosshair}, {"sb_v_double_arrow", 32, Shape::ResizeUpDown},
    };
    int x = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(add_themed_window(x, 300, c.name, c.size), unsigned(c.size))
            << c.name << ": the theme has no cursor of size " << c.size;
        x += 150;
    }
    x = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.size));
        warp(x + 50, 350);
        auto state = sample_until([&](const auto& s) { return s.shape == c.expected; });
        EXPECT_EQ(state.shape, c.expected);
        x += 150;
    }
}

TEST_F(X11Cursor, StandardImagesAreLoadedForEveryRow) {
    for (int row = 0; row <= static_cast<int>(StandardCursor::ContextualMenu); ++row) {
        SCOPED_TRACE(row);
        auto image = platform.standard_cursor_image(static_cast<StandardCursor>(row));
        ASSERT_TRUE(image);
        EXPECT_GT(image->size(), 8u);
    }
}

} // namespace
