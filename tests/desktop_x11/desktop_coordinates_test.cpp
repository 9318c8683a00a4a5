/*
 * Table tests for ordering monitors with the main one first and for converting frames between
 * screen and root-window coordinates in both directions.
 */
#include "platform/x11_desktop.h"

#include <vector>

#include <gtest/gtest.h>

TEST(MainMonitor, PrimaryElseAtTheOriginElseFirstGoesFirst) {
    const Monitor a{1, 0, 0, 100, 100, false};
    const Monitor b{2, 100, 0, 100, 100, false};
    const Monitor c{3, 200, 0, 100, 100, false};
    const Monitor p{4, -50, 20, 100, 100, true};
    struct Case {
        std::vector<Monitor> listed, ordered;
    };
    const std::vector<Case> cases = {
        {{b, c, p, a}, {p, b, c, a}},
        {{b, c, a}, {a, b, c}},
        {{b, c}, {b, c}},
        {{}, {}},
    };
    // Each case is a copy, so put_main_first reorders only that copy.
    for (auto c : cases) {
        x11_monitors::put_main_first(c.listed);
        EXPECT_EQ(c.listed, c.ordered);
    }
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
