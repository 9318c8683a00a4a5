/*
 * Checks how X11Platform names and places displays. With no RandR monitors the whole screen is the
 * one main display. Monitors set through xrandr keep their atom ids, and their bounds are measured
 * from the primary monitor's origin. The capture helper's display list uses the same ids, with the
 * main display first.
 */
#include "desktop_session.h"
#include "recorder/devices.h"

#include <fmt/core.h>

using Displays = DesktopSession;

TEST_F(Displays, ScreenWithoutPrimaryIsTheMonitorAtTheOrigin) {
    X11Platform platform;
    DisplayId main = platform.main_display_id();
    EXPECT_EQ(main, atom("screen"));
    EXPECT_TRUE(platform.display_is_active(main));
    EXPECT_EQ(platform.display_bounds(main), (Rect{0, 0, 1440, 900}));
    DisplayId stranger = atom("no-such-monitor");
    EXPECT_FALSE(platform.display_is_active(stranger));
    // An id that names no monitor gives an empty Rect rather than an error.
    EXPECT_EQ(platform.display_bounds(stranger), Rect{});
}

TEST_F(Displays, MonitorsKeepTheirIdsAndCountFromThePrimary) {
    X11Platform platform;
    // Geometry reads width/mm x height/mm + x + y in root pixels; the star makes "right" the
    // primary, so its root x of 720 becomes 0 in the bounds.
    xrandr({"--setmonitor", "*right", "720/190x900/240+720+0", "none"});
    xrandr({"--setmonitor", "left", "720/190x900/240+0+0", "none"});
    xrandr({"--setmonitor", "inner", "400/100x300/80+1040+600", "none"});

    EXPECT_EQ(platform.main_display_id(), atom("right"));
    EXPECT_EQ(platform.display_bounds(atom("right")), (Rect{0, 0, 720, 900}));
    // Each x is the root x minus the primary's 720: left at root 0 gives -720, and inner at 1040
    // gives 320; y is unchanged because the primary sits at root y 0.
    EXPECT_EQ(platform.display_bounds(atom("left")), (Rect{-720, 0, 720, 900}));
    EXPECT_EQ(platform.display_bounds(atom("inner")), (Rect{320, 600, 400, 300}));
    EXPECT_EQ(platform.display_bounds(atom("screen")), (Rect{-720, 0, 1440, 900}));

    // A monitor that goes away is no longer active; the others keep their ids.
    xrandr({"--delmonitor", "left"});
    EXPECT_FALSE(platform.display_is_active(atom("left")));
    EXPECT_TRUE(platform.display_is_active(atom("inner")));
    EXPECT_EQ(platform.display_bounds(atom("inner")), (Rect{320, 600, 400, 300}));
}

// The program records a display by handing the helper the id it lists; both must mean the same
// monitor by it, and the first the helper lists is the program's main display.
TEST_F(Displays, TheHelperListsTheProgramsIdsMainFirst) {
    X11Platform platform;
    xrandr({"--setmonitor", "left", "720/190x900/240+0+0", "none"});
    xrandr({"--setmonitor", "*right", "720/190x600/160+720+0", "none"});
    xrandr({"--setmonitor", "inner", "400/100x300/80+1040+600", "none"});

    auto lines = recorder::devices::run_capture_query(MAVU_CAPTURE, "--list-displays");
    ASSERT_TRUE(lines.has_value()) << lines.error();
    auto listed = recorder::devices::parse_display_lines(*lines);
    // Three monitors plus the whole screen make four entries; on failure the raw lines are
    // printed.
    ASSERT_EQ(listed.size(), 4u) << testing::PrintToString(*lines);
    EXPECT_EQ(listed.front().id, std::to_string(platform.main_display_id()));
    for (const auto& display : listed) {
        // Ids travel as decimal atom numbers, so parsing one back must give the DisplayId the
        // platform answers to.
        const auto id = static_cast<DisplayId>(std::stoul(display.id));
        EXPECT_TRUE(platform.display_is_active(id)) << display.id;
        const Rect bounds = platform.display_bounds(id);
        // Here "right" is 720x600, so the height must follow each monitor's own size, not the
        // screen's.
        EXPECT_EQ(display.resolution, fmt::format("{}x{}", bounds.width, bounds.height))
            << display.id;
    }
}
