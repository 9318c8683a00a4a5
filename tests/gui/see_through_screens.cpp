// The program's transparent windows as a user sees them: screenshots of the real program on a
// private X desktop, once without a compositor (plain openbox) and once with xcompmgr.
//
// The desktop is a bright pattern painted by the test; a screenshot of it alone is the
// reference. Where a window of the program lets the desktop show through, each screen pixel
// is an affine function of the desktop pixel beneath (dimmed, tinted, or unchanged), fitted per
// colour channel over the area looked at; a black window, an old image left behind or an
// earlier drawing of the page breaks the fit. The program is driven with the X test extension;
// its buttons are found by name through the accessibility bus. Every screenshot is kept in the
// build's test artifacts (see-through/).
#include "screens.h"

namespace screens {
const char* const ARTIFACT_GROUP = "see-through";
}

namespace {

using namespace screens;

// ---- comparing a screenshot with the desktop

// screen = a * desktop + b, per channel, over the pixels looked at.
struct Fit {
    std::array<double, 3> a{}, b{};
    long looked_at = 0;
    long off = 0;  // pixels further than the tolerance from the fit
    int worst = 0; // largest distance
    std::string where;
};

std::ostream& operator<<(std::ostream& out, const Fit& f) {
    return out << fmt::format("a=({:.3f},{:.3f},{:.3f}) b=({:.1f},{:.1f},{:.1f}) off {} of {} "
                              "(worst {} at {})",
                              f.a[0], f.a[1], f.a[2], f.b[0], f.b[1], f.b[2], f.off, f.looked_at,
                              f.worst, f.where);
}

struct Area {
    std::vector<Box> in;
    std::vector<Box> out; // left out of the areas in

    template <class F> void each(F f) const {
        for (const Box& box : in)
            for (int y = box.y; y < box.bottom(); ++y)
                for (int x = box.x; x < box.right(); ++x)
                    if (std::none_of(out.begin(), out.end(),
                                     [&](const Box& o) { return o.contains(x, y); }))
                        f(x, y);
    }
};

Fit fit(const Shot& desktop, const Shot& screen, const Area& area, int tolerance = 6) {
    Fit result;
    std::array<double, 3> sd{}, ss{}, sdd{}, sds{};
    long n = 0;
    area.each([&](int x, int y) {
        auto d = desktop.rgb(x, y), s = screen.rgb(x, y);
        for (int c = 0; c < 3; ++c) {
            sd[c] += d[c];
            ss[c] += s[c];
            sdd[c] += double(d[c]) * d[c];
            sds[c] += double(d[c]) * s[c];
        }
        ++n;
    });
    result.looked_at = n;
    if (n == 0) return result;
    for (int c = 0; c < 3; ++c) {
        double var = sdd[c] - sd[c] * sd[c] / n;
        result.a[c] = var > 0 ? (sds[c] - sd[c] * ss[c] / n) / var : 0;
        result.b[c] = (ss[c] - result.a[c] * sd[c]) / n;
    }
    area.each([&](int x, int y) {
        auto d = desktop.rgb(x, y), s = screen.rgb(x, y);
        int distance = 0;
        for (int c = 0; c < 3; ++c)
            distance = std::max(
                distance, int(std::lround(std::abs(s[c] - (result.a[c] * d[c] + result.b[c])))));
        if (distance > tolerance) ++result.off;
        if (distance > result.worst) {
            result.worst = distance;
            result.where = fmt::format("{},{}", x, y);
        }
    });
    return result;
}

// The desktop shows through the whole area, scaled by a factor within [low, high] and hardly
// shifted: nothing else was drawn there.
void expect_desktop_through(const Shot& desktop, const Shot& screen, const Area& area, double low,
                            double high, const std::string& what) {
    Fit f = fit(desktop, screen, area);
    ASSERT_GT(f.looked_at, 200) << what;
    EXPECT_LE(f.off, f.looked_at / 2000) << what << ": " << f;
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(f.a[c], low) << what << ": " << f;
        EXPECT_LE(f.a[c], high) << what << ": " << f;
    }
}

// Where the screen differs from the desktop.
std::optional<Box> changed_box(const Shot& desktop, const Shot& screen) {
    int left = screen.width, top = screen.height, right = -1, bottom = -1;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            auto d = desktop.rgb(x, y), s = screen.rgb(x, y);
            bool differs = false;
            for (int c = 0; c < 3; ++c)
                differs = differs || std::abs(d[c] - s[c]) > 3;
            if (!differs) continue;
            left = std::min(left, x), top = std::min(top, y);
            right = std::max(right, x), bottom = std::max(bottom, y);
        }
    if (right < 0) return std::nullopt;
    return Box{left, top, right - left + 1, bottom - top + 1};
}

class SeeThrough : public ProgramScreens {
protected:
    // The first row under the toolbar's bar, in the page's left part, where something darker
    // than any of the (bright) desktop is drawn: the top of an open list or dropdown.
    std::optional<int> list_top(const Shot& shot) {
        Box bar = a11y_.toolbar();
        int x = bar.x + 60;
        for (int y = bar.y + 62; y < std::min(bar.bottom(), shot.height); ++y) {
            auto p = shot.rgb(x, y);
            if (std::max({p[0], p[1], p[2]}) < 80) return y;
        }
        return std::nullopt;
    }

    // Opens or closes a list or dropdown of the toolbar with a click on the named button, and
    // waits until the screen shows it so.
    void toggle_list(const std::string& button, bool open) {
        click(button);
        wait_until([&] { return (a11y_.toolbar().height > 100) == open; },
                   button + (open ? " list to open" : " list to close"));
        Box bar = a11y_.toolbar();
        int x = bar.x + 60, y = bar.y + 62 + 30;
        wait_screen(
            [&](const Shot& shot) {
                return open ? list_top(shot).has_value()
                            : std::max({shot.rgb(x, y)[0], shot.rgb(x, y)[1], shot.rgb(x, y)[2]}) >=
                                  80;
            },
            button + (open ? " list on screen" : " list off screen"));
    }

    // The overlay covers its display: the first screenshot in which the pixel at the centre of
    // that display's top edge is no longer the desktop's.
    void wait_overlay(const Box& display) {
        int x = display.center_x() + 200, y = display.y + 30;
        wait_until(
            [&] {
                Shot s = screen_.shot();
                return s.rgb(x, y) != desktop_.rgb(x, y);
            },
            "the overlay");
    }

    // The four corners and the bottom row of the toolbar's window lie outside its rounded
    // frame: they show what is beneath, never black.
    Area toolbar_margins() const {
        Box t = toolbar_;
        return Area{
            {{t.x, t.y, 4, 4}, {t.right() - 4, t.y, 4, 4}, {t.x, t.bottom() - 2, t.width, 2}}, {}};
    }

    Box whole_screen() const { return {0, 0, screen_.width(), screen_.height()}; }

    // The display overlay over one display: it tints the desktop beneath it everywhere but in
    // its middle (the label and the buttons) and along its border, and so do the toolbar's
    // margins where they lie over it.
    void expect_display_overlay(const Shot& shot, const Box& display) {
        toolbar_ = a11y_.toolbar();
        Box inner = display.grown(-8);
        Box middle{display.center_x() - 260, display.center_y() - 130, 520, 260};
        expect_desktop_through(desktop_, shot, Area{{inner}, {middle, toolbar_}}, 0.8, 1.0,
                               "under the overlay");
        Area margins = toolbar_margins();
        const int far = 100'000;
        margins.out.insert(margins.out.end(), {{-far, -far, far + inner.x, 2 * far},
                                               {inner.right(), -far, far, 2 * far},
                                               {-far, -far, 2 * far, far + inner.y},
                                               {-far, inner.bottom(), 2 * far, far}});
        expect_desktop_through(desktop_, shot, margins, 0.8, 1.01, "toolbar margins");
    }

};


// The area overlay after a drag that first went past the final corner and came back: dimmed
// desktop outside the selection, the brighter desktop inside it, and nothing of the earlier
// rectangles.
TEST_P(SeeThrough, AreaSelectionShowsTheDesktopDimmedWithoutEarlierRectangles) {
    start_program();
    click("Area");
    wait_overlay(whole_screen());
    settled("overlay");

    const Box selection{300, 300, 400, 300};
    screen_.move(selection.x, selection.y);
    screen_.button(true);
    for (auto [x, y] : {std::pair{900, 700}, {400, 380}, {800, 650}}) {
        Shot before = screen_.shot();
        screen_.move(x, y);
        screen_.wait_changed(before);
    }
    Shot before = screen_.shot();
    screen_.move(selection.right(), selection.bottom());
    screen_.wait_changed(before);
    before = screen_.shot();
    screen_.button(false);
    screen_.wait_changed(before); // the confirm button
    screen_.park_pointer();
    Shot shot = settled("area-selected");

    // Around the selection: its border and handles, the size and confirm row under it (with
    // the button's glow), and the toolbar (its margins are looked at separately) are left out.
    Box row{selection.center_x() - 260, selection.bottom() + 10, 520, 100};
    Box toolbar = a11y_.toolbar();
    expect_desktop_through(desktop_, shot,
                           Area{{whole_screen()}, {selection.grown(10), row, toolbar}}, 0.15, 0.75,
                           "outside the selection");
    expect_desktop_through(desktop_, shot, Area{{selection.grown(-10)}, {}}, 0.3, 1.0,
                           "inside the selection");
    Fit outside = fit(desktop_, shot, Area{{whole_screen()}, {selection.grown(10), row, toolbar}});
    Fit inside = fit(desktop_, shot, Area{{selection.grown(-10)}, {}});
    EXPECT_GT(inside.a[1], outside.a[1] + 0.15) << "inside " << inside << " outside " << outside;
    toolbar_ = toolbar;
    expect_desktop_through(desktop_, shot, toolbar_margins(), 0.15, 0.75, "toolbar margins");
}

// Each change of the toolbar to a smaller bar: nothing but the bar's frame differs from the
// desktop.
TEST_P(SeeThrough, SmallerToolbarBarsLeaveOnlyTheDesktopAroundThem) {
    start_program();
    Box idle = a11y_.toolbar();

    toggle_list("Settings", true);
    settled("settings-open");
    toggle_list("Settings", false);
    Shot full = settled("settings-closed");

    Box record = a11y_.wait_for("Record");
    click("Upload");
    a11y_.wait_for("Selecting file...", true);
    wait_screen(
        [&](const Shot& shot) {
            return shot.rgb(record.center_x(), record.center_y()) ==
                   desktop_.rgb(record.center_x(), record.center_y());
        },
        "the full bar gone");
    Shot compact = settled("selecting-file");

    struct Case {
        const char* what;
        const Shot& shot;
        int min_width, max_width, height;
    };
    for (const Case& c : {Case{"full bar", full, idle.width - 4, idle.width, 58},
                          Case{"\"Selecting file...\" bar", compact, 240, 362, 48}}) {
        SCOPED_TRACE(c.what);
        auto frame = changed_box(desktop_, c.shot);
        ASSERT_TRUE(frame.has_value());
        // Everything that differs lies inside the toolbar's window, within one frame of the
        // bar's size.
        Box window = a11y_.toolbar();
        EXPECT_GE(frame->x, window.x) << *frame << " in " << window;
        EXPECT_GE(frame->y, window.y) << *frame << " in " << window;
        EXPECT_LE(frame->right(), window.right()) << *frame << " in " << window;
        EXPECT_LE(frame->bottom(), window.bottom()) << *frame << " in " << window;
        EXPECT_GE(frame->width, c.min_width) << *frame;
        EXPECT_LE(frame->width, c.max_width) << *frame;
        EXPECT_NEAR(frame->height, c.height, 1) << *frame;
        // ... and that box is the bar itself: away from its rounded corners, every pixel of
        // it is the bar's.
        long same = 0;
        Area{{frame->grown(-1)},
             {{frame->x, frame->y, 16, 16},
              {frame->right() - 16, frame->y, 16, 16},
              {frame->x, frame->bottom() - 16, 16, 16},
              {frame->right() - 16, frame->bottom() - 16, 16, 16}}}
            .each([&](int x, int y) {
                if (c.shot.rgb(x, y) == desktop_.rgb(x, y)) ++same;
            });
        EXPECT_EQ(same, 0) << "desktop pixels inside the bar's frame " << *frame;
    }
}

// The display overlay tints the desktop beneath it; its middle holds the label and buttons.
TEST_P(SeeThrough, DisplayOverlayShowsTheDesktopBeneath) {
    start_program();
    click("Display");
    wait_overlay(whole_screen());
    expect_display_overlay(settled("display-overlay"), whole_screen());
}

// Two displays: the display list opens over the left one, the overlay opens there while the
// list is still drawn, and the list closes; then the settings dropdown opens and closes over
// the open overlay. No image of the larger toolbar stays behind.
TEST_P(SeeThrough, ToolbarListsUnderAnOpenOverlayLeaveNoOldToolbarImage) {
    ASSERT_NO_FATAL_FAILURE(two_monitors());
    start_program();
    const Box left{0, 0, 720, 900}, right{720, 0, 720, 900};

    toggle_list("Display", true);
    Shot list = settled("display-list");
    // The list's entries are no elements of their own to the accessibility bus: its first
    // entry (the left display, listed first) is found on screen, under the bar.
    auto top = list_top(list);
    ASSERT_TRUE(top.has_value()) << "no list under the bar";
    int x = a11y_.toolbar().x + 60;
    step(fmt::format("click the first display at {},{}", x, *top + 22));
    screen_.click(x, *top + 22);
    screen_.park_pointer();
    wait_overlay(left);
    wait_until([&] { return a11y_.toolbar().height < 100; }, "the display list to close");

    auto check = [&](const Shot& shot, const std::string& what) {
        SCOPED_TRACE(what);
        expect_display_overlay(shot, left);
        expect_desktop_through(desktop_, shot, Area{{right}, {toolbar_}}, 0.99, 1.01,
                               "the other display");
    };
    check(settled("list-closed-under-overlay"), "the display list closed");

    toggle_list("Settings", true);
    settled("settings-open-under-overlay");
    toggle_list("Settings", false);
    check(settled("settings-closed-under-overlay"), "the settings dropdown closed");
}

INSTANTIATE_TEST_SUITE_P(Desktops, SeeThrough, testing::Values(Desktop::Plain, Desktop::Composited),
                         desktop_name);

// The compositor goes away while the display overlay is open: the overlay goes on showing the
// desktop beneath, and the toolbar no black corners.
class SeeThroughLosingCompositor : public SeeThrough {};

TEST_P(SeeThroughLosingCompositor, OverlayKeepsShowingTheDesktop) {
    start_program();
    click("Display");
    wait_overlay(whole_screen());
    settled("with-compositor");
    stop_compositor();
    expect_display_overlay(settled("compositor-gone"), whole_screen());
}

INSTANTIATE_TEST_SUITE_P(Desktops, SeeThroughLosingCompositor, testing::Values(Desktop::Composited),
                         desktop_name);

} // namespace
