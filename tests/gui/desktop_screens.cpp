// The desktop as a user meets it with the real program, without and with a compositor: the
// area overlay on the monitor the user works on, recorded there; the toolbar keeping its place
// while overlays come and go; clicks that pass through what the toolbar leaves transparent and
// close its open lists on the way; keys that reach the overlay after a switch of windows;
// tooltips that go with a click; and the overlay's words legible on a white and on a black
// wallpaper. Screenshots in desktop/.
#include "screens.h"

#include <cmath>

namespace screens {
const char* const ARTIFACT_GROUP = "desktop";
}

namespace {

using namespace screens;

// WCAG's relative luminance and contrast ratio.
double luminance(const std::array<int, 3>& rgb) {
    double l[3];
    for (int c = 0; c < 3; ++c) {
        double v = rgb[c] / 255.0;
        l[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}

double contrast(const std::array<int, 3>& a, const std::array<int, 3>& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the words in a box against what lies behind them: the box's most common
// colour is the background; the words are the pixels furthest from it (the strokes' cores,
// the top hundredth, so that edge blending does not count).
double text_contrast(const Shot& shot, const Box& box, std::string* what = nullptr) {
    std::map<std::uint32_t, int> counts;
    for (int y = box.y; y < box.bottom(); ++y)
        for (int x = box.x; x < box.right(); ++x)
            ++counts[shot.pixels[std::size_t(y) * shot.width + x]];
    std::uint32_t common =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
            return a.second < b.second;
        })->first;
    std::array<int, 3> background{int(common >> 16) & 0xff, int(common >> 8) & 0xff,
                                  int(common) & 0xff};
    std::vector<double> ratios;
    for (int y = box.y; y < box.bottom(); ++y)
        for (int x = box.x; x < box.right(); ++x)
            ratios.push_back(contrast(shot.rgb(x, y), background));
    std::sort(ratios.begin(), ratios.end());
    double ratio = ratios[ratios.size() - 1 - ratios.size() / 100];
    if (what != nullptr)
        *what = fmt::format("background {:06x}, {} colours, ratio {:.2f}", common, counts.size(),
                            ratio);
    return ratio;
}

// A window of the test's own under everything else on the screen, showing the wallpaper, that
// counts the button presses that reach it.
class Catcher {
public:
    Catcher() : x_(XOpenDisplay(nullptr)) {
        if (x_ == nullptr) throw std::runtime_error("no X display");
        Window root = DefaultRootWindow(x_);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixmap = ParentRelative;
        a.event_mask = ButtonPressMask;
        window_ = XCreateWindow(x_, root, 0, 0, DisplayWidth(x_, DefaultScreen(x_)),
                                DisplayHeight(x_, DefaultScreen(x_)), 0, CopyFromParent,
                                InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixmap | CWEventMask, &a);
        XMapWindow(x_, window_);
        XLowerWindow(x_, window_);
        XSync(x_, False);
    }
    ~Catcher() { XCloseDisplay(x_); }

    // The presses that reached the window so far, where they landed.
    std::vector<std::pair<int, int>> presses() {
        while (XPending(x_) > 0) {
            XEvent e;
            XNextEvent(x_, &e);
            if (e.type == ButtonPress) presses_.emplace_back(e.xbutton.x_root, e.xbutton.y_root);
        }
        return presses_;
    }

    bool pressed_at(int x, int y) {
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            for (auto [px, py] : presses())
                if (px == x && py == y) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    Display* x_;
    Window window_ = 0;
    std::vector<std::pair<int, int>> presses_;
};

class DesktopScreens : public ProgramScreens {
protected:
    // A compositor paints the screen itself: it is started afresh over the new wallpaper, which
    // it reads as it starts.
    void wallpaper(const std::function<std::uint32_t(int, int)>& colour) {
        bool composited = compositor_.has_value();
        if (composited) stop_compositor();
        screen_.paint_wallpaper(colour);
        if (composited) start_compositor();
        desktop_ = screen_.settled();
        keep(desktop_, "desktop");
    }

    // The window that has the focus: its WM_CLASS class.
    std::string active_class() {
        Display* x = screen_.display();
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window active = 0;
        if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False),
                               0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            if (count == 1) active = *reinterpret_cast<Window*>(data);
            XFree(data);
        }
        if (active == 0) return {};
        XClassHint hint{};
        if (!XGetClassHint(x, active, &hint)) return {};
        std::string out = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    void wait_active(const std::string& cls) {
        wait_until([&] { return active_class() == cls; }, cls + " to have the focus");
    }

    // Alt+Tab as a user presses it: once more when the window manager missed a press, as it
    // may on a loaded machine.
    void alt_tab_to(const std::string& cls) {
        for (int press = 0; press < 4 && active_class() != cls; ++press) {
            screen_.keys({XK_Alt_L, XK_Tab});
            const auto deadline = Clock::now() + 5s;
            while (Clock::now() < deadline && active_class() != cls)
                std::this_thread::sleep_for(50ms);
        }
        wait_active(cls);
    }

    // Whether a tooltip is up: a mapped window of the tooltip kind anywhere on the screen.
    bool tooltip_shown() {
        Display* x = screen_.display();
        // A window may go between the listing and the look at it.
        XSync(x, False);
        auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        Atom type_atom = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
        Atom tooltip = XInternAtom(x, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return false;
        bool shown = false;
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
            Atom type;
            int format;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, children[i], type_atom, 0, 8, False, XA_ATOM, &type, &format,
                                   &n, &after, &data) == Success &&
                data != nullptr) {
                auto* types = reinterpret_cast<Atom*>(data);
                shown = std::find(types, types + n, tooltip) != types + n;
                XFree(data);
            }
        }
        if (children) XFree(children);
        XSync(x, False);
        XSetErrorHandler(previous);
        return shown;
    }

    bool overlay_open() { return a11y_.find("Cancel*").has_value(); }
    bool area_overlay_drawn(const Shot& shot, int x, int y) {
        return shot.rgb(x, y) != desktop_.rgb(x, y);
    }

    // The toolbar's place on the screen (its size follows its page).
    std::pair<int, int> toolbar_corner() {
        Box t = a11y_.toolbar();
        return {t.x, t.y};
    }
};

// Two monitors side by side. The area overlay, opened from the toolbar on the left one, goes
// with the pointer to the right one; an area of 200 x 150 drawn there shows there as drawn and
// is recorded at that size with what lies there. The toolbar stays where it was meanwhile.
TEST_P(DesktopScreens, AreaOnTheSecondMonitorIsRecordedThere) {
    ASSERT_NO_FATAL_FAILURE(two_monitors());
    // Four coloured quarters where the area will be, on a grey desktop.
    const Box area{1020, 400, 200, 150};
    const std::uint32_t quarters[2][2] = {{0xd03030, 0x30d030}, {0x3030d0, 0xd0d030}};
    wallpaper([&](int x, int y) -> std::uint32_t {
        if (!area.contains(x, y)) return 0x505050;
        return quarters[(y - area.y) * 2 / area.height][(x - area.x) * 2 / area.width];
    });
    fs::path tmp = fs::path(artifact_dir()) / "tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    program_env_ = {{"TMPDIR", tmp.string()}};
    start_program();
    auto corner = toolbar_corner();

    click("Area"); // the pointer goes on to the right monitor's corner
    wait_screen([&](const Shot& s) { return area_overlay_drawn(s, 1100, 300); },
                "the area overlay on the right monitor");
    Shot overlay = settled("area-overlay-right");
    EXPECT_FALSE(area_overlay_drawn(overlay, 100, 600)) << "the left monitor is covered too";
    EXPECT_EQ(toolbar_corner(), corner) << "the toolbar moved as the overlay opened";

    step("draw the area");
    screen_.move(area.x, area.y);
    std::this_thread::sleep_for(INPUT_PACE);
    screen_.button(true);
    for (int i = 1; i <= 10; ++i) {
        screen_.move(area.x + area.width * i / 10, area.y + area.height * i / 10);
        std::this_thread::sleep_for(INPUT_PACE);
    }
    screen_.button(false);
    Box confirm = a11y_.wait_for("Record this area*");
    Shot drawn = settled("area-drawn");
    // The screen shows what the page holds: the selection's frame and corners where the area
    // was dragged, and the button under it.
    EXPECT_GT(confirm.y, area.bottom()) << confirm;
    EXPECT_LT(confirm.y, area.bottom() + 100) << confirm;
    EXPECT_TRUE(confirm.x < area.right() && confirm.right() > area.x) << confirm;
    const std::vector<std::pair<const char*, std::pair<int, int>>> shown = {
        {"top-left corner", {area.x, area.y}},
        {"bottom-right corner", {area.right(), area.bottom()}},
        {"top edge", {area.center_x() + 20, area.y}},
        {"left edge", {area.x, area.center_y() + 20}},
        {"button", {confirm.center_x(), confirm.center_y()}},
    };
    for (const auto& [what, at] : shown)
        EXPECT_NE(drawn.rgb(at.first, at.second), overlay.rgb(at.first, at.second))
            << what << " at " << at.first << "," << at.second << " shows the veil only";
    // Outside the selection the desktop is shaded further; inside it the veil alone lies over it.
    auto brightness = [](const Shot& s, int x, int y) {
        auto c = s.rgb(x, y);
        return c[0] + c[1] + c[2];
    };
    for (auto [x, y] : {std::pair{area.x - 40, area.center_y()}, {area.center_x(), area.y - 40}})
        EXPECT_LT(brightness(drawn, x, y), brightness(overlay, x, y) - 20)
            << "outside the selection at " << x << "," << y << " not shaded";
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            int x = area.x + area.width / 4 + qx * area.width / 2;
            int y = area.y + area.height / 4 + qy * area.height / 2;
            EXPECT_NEAR(brightness(drawn, x, y), brightness(overlay, x, y), 30)
                << "inside the selection at " << x << "," << y;
        }
    click("Record this area*");

    a11y_.wait_for("Save & preview");
    wait_until([&] { return !overlay_open() && !a11y_.find("Record this area*"); },
               "the overlay to close");
    EXPECT_EQ(toolbar_corner(), corner) << "the toolbar moved as the overlay closed";
    std::this_thread::sleep_for(2s);
    click("Save & preview");

    fs::path video;
    wait_until(
        [&] {
            for (const auto& e : fs::directory_iterator(tmp)) {
                auto name = e.path().filename().string();
                if (name.starts_with("mavu-recording-") && name.ends_with(".mp4")) video = e.path();
            }
            return !video.empty();
        },
        "the recording's file");
    auto info = run_process({MEDIAPROBE, "info", video.string()});
    ASSERT_TRUE(info && info->success()) << video;
    EXPECT_NE(info->stdout_bytes.find("width=200\nheight=150\n"), std::string::npos)
        << info->stdout_bytes;
    // The last picture shows the four quarters where they were.
    double at = 0;
    if (auto d = info->stdout_bytes.find("video_duration="); d != std::string::npos)
        at = std::max(0.0, std::atof(info->stdout_bytes.c_str() + d + 15) - 0.3);
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            int px = area.width / 4 + qx * area.width / 2, py = area.height / 4 + qy * area.height / 2;
            auto probe = run_process({MEDIAPROBE, "pixel", video.string(), fmt::format("{}", at),
                                      std::to_string(px), std::to_string(py)});
            ASSERT_TRUE(probe && probe->success());
            int r = 0, g = 0, b = 0;
            std::istringstream(probe->stdout_bytes) >> r >> g >> b;
            std::uint32_t want = quarters[qy][qx];
            EXPECT_NEAR(r, int(want >> 16), 40) << "quarter " << qx << "," << qy;
            EXPECT_NEAR(g, int(want >> 8 & 0xff), 40) << "quarter " << qx << "," << qy;
            EXPECT_NEAR(b, int(want & 0xff), 40) << "quarter " << qx << "," << qy;
        }
}

// Where the toolbar draws nothing a click reaches the window beneath; with the settings list
// open, a click beside it (on the toolbar's own window, or elsewhere) closes the list and
// reaches the window beneath too.
TEST_P(DesktopScreens, ClicksPassThroughTheToolbarAndCloseItsLists) {
    Catcher below;
    start_program();

    // A spot of the toolbar's window that shows the desktop: its top-left corner, outside the
    // bar's rounded frame.
    Box bar = a11y_.toolbar();
    Shot idle = settled("idle");
    ASSERT_EQ(idle.rgb(bar.x, bar.y), desktop_.rgb(bar.x, bar.y)) << "no see-through corner";
    step(fmt::format("click the toolbar's corner at {},{}", bar.x, bar.y));
    screen_.click(bar.x, bar.y);
    screen_.park_pointer();
    EXPECT_TRUE(below.pressed_at(bar.x, bar.y)) << "the toolbar's corner took the click";

    struct Case {
        const char* what;
        const char* name; // of its screenshot
        std::function<std::pair<int, int>(const Box&, const Shot&)> where;
    };
    const std::vector<Case> cases = {
        // Inside the toolbar's grown window, right of the list, where it draws nothing.
        {"beside the list", "beside-list",
         [](const Box& window, const Shot&) {
             return std::pair{window.right() - 6, window.bottom() - 6};
         }},
        {"away from the toolbar", "away", [](const Box&, const Shot&) { return std::pair{700, 700}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        click("Settings");
        wait_until([&] { return a11y_.toolbar().height > 100; }, "the settings list to open");
        Box window = a11y_.toolbar();
        Shot open = settled("settings-open");
        auto [x, y] = c.where(window, open);
        ASSERT_EQ(open.rgb(x, y), desktop_.rgb(x, y)) << "not a see-through spot: " << x << "," << y;
        step(fmt::format("click {} at {},{}", c.what, x, y));
        screen_.click(x, y);
        screen_.park_pointer();
        EXPECT_TRUE(below.pressed_at(x, y)) << "the click did not reach the window beneath";
        wait_until([&] { return a11y_.toolbar().height < 100; }, "the settings list to close");
        settled(std::string("settings-closed-") + c.name);
    }
}

// Escape reaches the window overlay after the user switched to another window and back, by the
// window switcher (Alt+Tab) or with a click on the overlay.
TEST_P(DesktopScreens, EscapeReachesTheOverlayAfterASwitchOfWindows) {
    start_program();
    Box window_button = a11y_.wait_for("Window");
    Process terminal({"xterm", "-geometry", "80x20+100+300"}, environment(),
                     artifact_dir() + "/xterm.log");
    wait_active("XTerm");

    for (const char* back : {"Alt+Tab", "a click"}) {
        SCOPED_TRACE(back);
        // The button is named after the window chosen last.
        screen_.click(window_button.center_x(), window_button.center_y());
        screen_.park_pointer();
        wait_until([&] { return overlay_open(); }, "the window overlay");
        wait_screen([&](const Shot& s) { return s.rgb(8, 450) != desktop_.rgb(8, 450); },
                    "the window overlay's frame");
        wait_active("mavu-recorder");
        settled("window-overlay");

        step("Alt+Tab to the terminal");
        alt_tab_to("XTerm");
        if (std::string_view(back) == "Alt+Tab") {
            step("Alt+Tab back");
            alt_tab_to("mavu-recorder");
        } else {
            step("click the overlay at 1300,800");
            screen_.click(1300, 800);
            screen_.park_pointer();
        }
        wait_active("mavu-recorder");
        step("Escape");
        screen_.keys({XK_Escape});
        wait_until([&] { return !overlay_open(); }, "Escape to close the overlay");
        settled(std::string("overlay-closed-after-") + (back[0] == 'A' ? "alt-tab" : "click"));
    }
}

// The window overlay's hint and Cancel read on a white and on a black wallpaper: at least 4.5:1.
TEST_P(DesktopScreens, OverlayWordsReadOnWhiteAndOnBlack) {
    Box window_button;
    for (std::uint32_t colour : {0xffffffu, 0x000000u}) {
        SCOPED_TRACE(fmt::format("wallpaper {:06x}", colour));
        wallpaper([&](int, int) { return colour; });
        if (!program_) {
            start_program();
            window_button = a11y_.wait_for("Window");
        }
        screen_.click(window_button.center_x(), window_button.center_y());
        screen_.park_pointer();
        Box hint = a11y_.wait_for("Tracks the current frontmost window", true);
        Box cancel = a11y_.wait_for("Cancel*");
        wait_screen(
            [&](const Shot& s) {
                return s.rgb(cancel.center_x(), cancel.center_y()) !=
                       desktop_.rgb(cancel.center_x(), cancel.center_y());
            },
            "the overlay");
        Shot shot = settled(fmt::format("window-overlay-on-{:06x}", colour));
        std::string hint_text, cancel_text;
        double h = text_contrast(shot, hint, &hint_text), c = text_contrast(shot, cancel, &cancel_text);
        step(fmt::format("on {:06x}: hint in {} {}; Cancel in {} {}", colour,
                         fmt::format("{}x{}+{}+{}", hint.width, hint.height, hint.x, hint.y),
                         hint_text,
                         fmt::format("{}x{}+{}+{}", cancel.width, cancel.height, cancel.x,
                                     cancel.y),
                         cancel_text));
        EXPECT_GE(h, 4.5) << "the hint";
        EXPECT_GE(c, 4.5) << "Cancel";
        screen_.keys({XK_Escape});
        wait_until([&] { return !overlay_open(); }, "the overlay to close");
    }
}

// A tooltip says what its button does and goes with the click: pointed at and left alone, a
// button shows its tooltip; Pause clicked right as the pointer arrives becomes Resume, and no
// tooltip with the old words comes up.
TEST_P(DesktopScreens, ATooltipDoesNotOutliveAClick) {
    fs::path tmp = fs::path(artifact_dir()) / "tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    program_env_ = {{"TMPDIR", tmp.string()}}; // the recording paused below
    start_program();
    Box upload = a11y_.wait_for("Upload");
    screen_.move(upload.center_x(), upload.center_y());
    wait_until([&] { return tooltip_shown(); }, "the tooltip of Upload");
    settled("tooltip-upload");
    screen_.park_pointer();
    wait_until([&] { return !tooltip_shown(); }, "the tooltip to go");

    click("Display");
    Box start = a11y_.wait_for("Start Recording*");
    wait_screen([&](const Shot& s) { return s.rgb(start.center_x(), start.center_y()) !=
                                            desktop_.rgb(start.center_x(), start.center_y()); },
                "the display overlay");
    click("Start Recording*");
    Box pause = a11y_.wait_for("Pause");
    // A press this close to the pointer's arrival may reach the page before it knows where the
    // pointer is; such a lost press is made again.
    for (int attempt = 0; attempt < 4 && !a11y_.find("Resume"); ++attempt) {
        step("click Pause as the pointer arrives");
        screen_.park_pointer();
        std::this_thread::sleep_for(INPUT_PACE);
        screen_.move(pause.center_x(), pause.center_y());
        std::this_thread::sleep_for(5ms);
        screen_.button(true);
        screen_.button(false);
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline && !a11y_.find("Resume"))
            std::this_thread::sleep_for(50ms);
    }
    a11y_.wait_for("Resume");
    const auto until = Clock::now() + 3s; // the toolkit's tooltip delay is half a second
    while (Clock::now() < until) {
        if (tooltip_shown()) {
            settled("tooltip-after-click");
            FAIL() << "a tooltip came up after the click";
        }
        std::this_thread::sleep_for(50ms);
    }
    settled("paused-no-tooltip");
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopScreens,
                         testing::Values(Desktop::Plain, Desktop::Composited), desktop_name);

} // namespace
