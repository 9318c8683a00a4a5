/*
 * Checks show_overlay and hide_overlay against the fake shell and platform. A show closes any
 * earlier overlay and builds a window labelled overlay whose page address carries mode, label,
 * display id and countdown. The window is placed over a display's bounds in global coordinates,
 * then turned into a native panel kept in macos::OVERLAY_PTR. A hide orders that panel out and
 * closes both panel and window. Area and window overlays open over the pointer's display, and an
 * area overlay follows the pointer until a button is pressed.
 */
#include "panels/macos.h"
#include "test_app.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <thread>

using nlohmann::json;

namespace {

struct Overlay : ::testing::Test {
    TestApp t;
    // A zero delay lets the panel conversion happen without a wait.
    Overlay() { t.config.timings.overlay_conversion_delay = std::chrono::milliseconds(0); }
    // An area or window overlay watches where the user is until it closes.
    ~Overlay() { t.call("hide_overlay"); }

    // On failure it records the expectation and returns a default spec, so a loop of cases goes
    // on.
    WindowSpec show(json args) {
        auto r = t.call("show_overlay", std::move(args));
        EXPECT_EQ(r, CommandResult(nullptr));
        auto w = t.shell.window("overlay");
        EXPECT_TRUE(w.has_value());
        return w ? w->spec : WindowSpec{};
    }
};

} // namespace

TEST_F(Overlay, PageAddress) {
    struct Case {
        json args;
        const char* address;
    };
    // Parameters keep the order mode, label, displayId, countdown, and the label is always
    // present, empty when null. For a display overlay a null or missing displayId or countdown is
    // left out, while a countdown of 0 is kept. The label is percent-encoded as UTF-8 bytes, with
    // / and & encoded too.
    const std::vector<Case> cases = {
        {{{"mode", "display"}, {"label", "Display 1"}},
         "overlay.html?mode=display&label=Display%201"},
        {{{"mode", "display"}, {"label", "Display 1"}, {"displayId", 5}, {"countdown", 3}},
         "overlay.html?mode=display&label=Display%201&displayId=5&countdown=3"},
        {{{"mode", "display"}, {"label", nullptr}, {"displayId", nullptr}, {"countdown", 0}},
         "overlay.html?mode=display&label=&countdown=0"},
        // An area or window overlay names the display it covers (here the pointer's).
        {{{"mode", "window"}, {"label", nullptr}, {"displayId", nullptr}, {"countdown", 0}},
         "overlay.html?mode=window&label=&displayId=1&countdown=0"},
        {{{"mode", "area"}}, "overlay.html?mode=area&label=&displayId=1"},
        {{{"mode", "area"}, {"label", "Größe/ä&b"}, {"displayId", 1}},
         "overlay.html?mode=area&label=Gr%C3%B6%C3%9Fe%2F%C3%A4%26b&displayId=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(show(c.args).url, c.address);
    }
}

TEST_F(Overlay, WindowCoversTheChosenDisplayInGlobalCoordinates) {
    // Displays at negative and far-off coordinates show that positions are global; display 7
    // exists but is inactive.
    t.platform.set_display(2, Rect{1440, -200, 1920, 1080});
    t.platform.set_display(3, Rect{-800, 900, 800, 600});
    t.platform.set_display(7, Rect{5000, 0, 100, 100}, /*active=*/false);
    struct Case {
        json display_id;
        Rect expected;
    };
    // The null case shows the main display's bounds, 0,0 at 1440 by 900; an inactive or unknown id
    // falls back to them.
    const std::vector<Case> cases = {
        {nullptr, {0, 0, 1440, 900}}, {2, {1440, -200, 1920, 1080}},
        {3, {-800, 900, 800, 600}},   {7, {0, 0, 1440, 900}}, // not active: the main display
        {99, {0, 0, 1440, 900}},                              // unknown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display_id.dump());
        WindowSpec w = show({{"mode", "display"}, {"displayId", c.display_id}});
        EXPECT_EQ(w.position, (std::pair{c.expected.x, c.expected.y}));
        EXPECT_EQ(w.inner_size, (std::pair{c.expected.width, c.expected.height}));
        EXPECT_FALSE(w.decorations);
        EXPECT_TRUE(w.transparent);
        EXPECT_TRUE(w.always_on_top);
        EXPECT_EQ(w.title, "");
        EXPECT_FALSE(w.remote);
        if (!c.display_id.is_null()) {
            // The address keeps the id that was asked for even when the frame fell back, so 7 and
            // 99 still end the URL.
            EXPECT_TRUE(w.url.ends_with("&displayId=" + c.display_id.dump()));
        }
    }
}

TEST_F(Overlay, BecomesAPanelBelowTheToolbar) {
    // The panel sits one level below the shielding level, so 500 gives 499.
    t.platform.shielding_level = 500;
    show({{"mode", "display"}});
    NativeWindow panel = macos::OVERLAY_PTR.load();
    ASSERT_NE(panel, nullptr);
    auto p = t.platform.panel(panel);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->spec.kind, PanelKind::Overlay);
    EXPECT_EQ(p->spec.level, 499);
    EXPECT_FALSE(p->spec.movable_by_background);
    EXPECT_EQ(p->sharing, PanelSharing::Hidden);
    EXPECT_TRUE(p->ordered_front);

    auto logs = get_logs();
    // A missing id or countdown is written as None and a given one as Some(n), as the call with
    // mode x shows.
    EXPECT_EQ(logs.front(),
              "[Mavu] show_overlay called: mode=display display_id=None countdown=None");
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[Mavu] overlay window built ok, mode=display"),
              logs.end());
    EXPECT_TRUE(logs.back().starts_with("[Mavu] overlay NSPanel created: level=499, frame=["));

    t.call("show_overlay", {{"mode", "x"}, {"displayId", 4}, {"countdown", 3}});
    logs = get_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "[Mavu] show_overlay called: mode=x display_id=Some(4) countdown=Some(3)"),
              logs.end());
}

TEST_F(Overlay, SecondShowReplacesTheFirst) {
    show({{"mode", "display"}});
    show({{"mode", "window"}});

    // Only calls on the overlay label are kept: the first window is closed before the second is
    // built, and the native panel follows the same order.
    auto calls = t.shell.calls();
    std::vector<std::string> overlay_calls;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(overlay_calls),
                 [](const std::string& c) { return c.ends_with(":overlay"); });
    EXPECT_EQ(overlay_calls,
              (std::vector<std::string>{"build:overlay", "close:overlay", "build:overlay"}));
    auto platform_calls = t.platform.calls();
    std::vector<std::string> panel_life;
    std::copy_if(platform_calls.begin(), platform_calls.end(), std::back_inserter(panel_life),
                 [](const std::string& c) { return c == "make_panel" || c == "close_panel"; });
    EXPECT_EQ(panel_life, (std::vector<std::string>{"make_panel", "close_panel", "make_panel"}));
    EXPECT_EQ(t.shell.window_labels(), std::vector<std::string>{"overlay"});
    EXPECT_TRUE(t.shell.window("overlay")->spec.url.starts_with("overlay.html?mode=window"));
}

TEST_F(Overlay, HideTwice) {
    show({{"mode", "display"}});
    NativeWindow panel = macos::OVERLAY_PTR.load();
    // Calls made before the hide are skipped, so the slice below is exactly the hide's work.
    auto platform_before = t.platform.calls().size();

    EXPECT_EQ(t.call("hide_overlay"), CommandResult(nullptr));
    EXPECT_EQ(macos::OVERLAY_PTR.load(), nullptr);
    EXPECT_TRUE(t.platform.panel(panel)->closed);
    EXPECT_FALSE(t.shell.window_exists("overlay"));
    auto platform_after = t.platform.calls();
    EXPECT_EQ(
        std::vector<std::string>(platform_after.begin() + platform_before, platform_after.end()),
        (std::vector<std::string>{"order_out", "close_panel"}));

    auto shell_calls = t.shell.calls().size();
    // A second hide has nothing to close and makes no shell or platform call.
    EXPECT_EQ(t.call("hide_overlay"), CommandResult(nullptr));
    EXPECT_EQ(t.platform.calls().size(), platform_after.size());
    EXPECT_EQ(t.shell.calls().size(), shell_calls);
}

TEST_F(Overlay, BuildFailureIsLoggedAndRejected) {
    // Every window build fails with this text, which comes back as the command's error and is
    // logged as an error; no panel is stored.
    t.shell.fail_builds_with("no display connection");
    auto r = t.call("show_overlay", {{"mode", "display"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, CommandResult(std::unexpected(std::string("no display connection"))));
    EXPECT_EQ(get_logs().back(), "ERR: [Mavu] overlay build failed: no display connection");
    EXPECT_EQ(macos::OVERLAY_PTR.load(), nullptr);
}

TEST_F(Overlay, WindowGoneBeforeConversionStillAnswers) {
    // Without native handles the command still succeeds, but no panel is made and the platform is
    // never called.
    t.shell.set_native_handles(false);
    EXPECT_EQ(t.call("show_overlay", {{"mode", "display"}}), CommandResult(nullptr));
    EXPECT_EQ(macos::OVERLAY_PTR.load(), nullptr);
    EXPECT_TRUE(t.platform.calls().empty());
}

// An area or window overlay opens where the user works: over the pointer's display, whatever
// display the toolbar last chose; without a pointer on any display, over the one asked for.
TEST_F(Overlay, AreaAndWindowOverlaysOpenOnThePointersDisplay) {
    t.platform.set_display(2, Rect{1440, 0, 1920, 1080});
    struct Case {
        const char* mode;
        json display_id;
        std::optional<PointerState> pointer;
        DisplayId covered;
    };
    // Display 2 spans x from 1440 to 3360, so a pointer at 2000,500 is on it and wins over the id
    // asked for. A pointer at 100,100 is on display 1. With no pointer the asked-for id holds. At
    // x -50 the pointer is on no display, so the main one is used.
    const std::vector<Case> cases = {
        {"area", nullptr, PointerState{2000, 500}, 2},
        {"area", 1, PointerState{2000, 500}, 2},
        {"window", nullptr, PointerState{2000, 500}, 2},
        {"area", 2, PointerState{100, 100}, 1},
        {"area", 2, std::nullopt, 2},
        {"area", nullptr, PointerState{-50, 100}, 1}, // on no display: the main one
        {"display", 1, PointerState{2000, 500}, 1},   // a display recording keeps its choice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} pointer {}", c.mode, c.display_id.dump(),
                                 c.pointer ? c.pointer->x : -1));
        t.platform.set_pointer(c.pointer);
        WindowSpec w = show({{"mode", c.mode}, {"displayId", c.display_id}});
        Rect b = t.platform.display_bounds(c.covered);
        EXPECT_EQ(w.position, (std::pair{b.x, b.y}));
        EXPECT_EQ(w.inner_size, (std::pair{b.width, b.height}));
        EXPECT_NE(w.url.find(fmt::format("&displayId={}", c.covered)), std::string::npos) << w.url;
        // Hidden after each case so the next show starts fresh.
        t.call("hide_overlay");
    }
}

namespace {

// Polls every 10 ms for up to five seconds, for changes that happen after show has returned.
template <class Pred> bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// The area overlay goes with the pointer to another display until a button is pressed; from
// then on it stays, and a closed overlay is not brought back.
TEST_F(Overlay, AreaOverlayFollowsThePointerUntilAPress) {
    t.platform.set_display(2, Rect{1440, 0, 1920, 1080});
    t.platform.set_pointer(PointerState{100, 100});
    show({{"mode", "area"}});
    auto url = [&] {
        auto w = t.shell.window("overlay");
        return w ? w->spec.url : std::string();
    };

    t.platform.set_pointer(PointerState{2000, 500});
    // Moving to display 2 rebuilds the overlay there: its address names display 2 and its position
    // is display 2's origin, 1440,0.
    ASSERT_TRUE(eventually([&] { return url().ends_with("&displayId=2"); })) << url();
    EXPECT_EQ(t.shell.window("overlay")->spec.position, (std::pair{1440.0, 0.0}));
    // Waits until the rebuilt overlay has its panel before pressing.
    ASSERT_TRUE(eventually([&] { return macos::OVERLAY_PTR.load() != nullptr; }));

    t.platform.set_pointer(PointerState{2000, 500, true});
    // Fixed waits are used because what is checked is that nothing changes, and they give the new
    // pointer state time to be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.platform.set_pointer(PointerState{100, 100});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(url().ends_with("&displayId=2")) << "moved after a press: " << url();

    // A new overlay follows again; once hidden, nothing comes back.
    show({{"mode", "area"}});
    // Hidden straight after showing, so the later move to display 2 must not bring it back.
    t.call("hide_overlay");
    t.platform.set_pointer(PointerState{2000, 500});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(t.shell.window_exists("overlay"));
}
