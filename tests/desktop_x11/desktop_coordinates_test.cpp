#include "platform/x11_desktop.h"

#include <gtest/gtest.h>

TEST(MainMonitor, PrimaryElseAtTheOriginElseFirst) {
    const X11Monitor a{1, {0, 0, 100, 100}, false};
    const X11Monitor b{2, {100, 0, 100, 100}, false};
    const X11Monitor p{3, {-50, 20, 100, 100}, true};
    EXPECT_EQ(main_monitor({b, p, a})->id, 3u);
    EXPECT_EQ(main_monitor({b, a})->id, 1u);
    EXPECT_EQ(main_monitor({b})->id, 2u);
    EXPECT_FALSE(main_monitor({}).has_value());
}

TEST(FrameConversion, ScreenFramesCountFromTheMainMonitorsBottomLeft) {
    struct Case {
        Rect main_root, screen, root;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1440, 900}, {280, 800, 860, 60}, {280, 40, 860, 60}},
        {{0, 0, 1440, 900}, {0, 0, 1440, 900}, {0, 0, 1440, 900}},
        {{720, 300, 720, 600}, {100, 500, 400, 60}, {820, 340, 400, 60}},
        {{720, 300, 720, 600}, {-720, -300, 720, 300}, {0, 900, 720, 300}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen_to_root(c.screen, c.main_root), c.root);
        EXPECT_EQ(root_to_screen(c.root, c.main_root), c.screen);
    }
}
