/*
 * Exercises the macOS panel commands against the test app's fake platform and shell. The fixture's
 * toolbar_panel runs configure_macos_window and returns whatever it published in macos::PANEL_PTR,
 * which stays null when configuration fails. Commands go through t.call. The panel commands answer
 * "Panel not initialized" until a panel exists. Later tests trace the frame arithmetic, where the
 * reported position is the top-left corner: origin y plus height.
 */
#include "panels/macos.h"
#include "test_app.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Exact whole-line match against every captured log line; a line that only contains the text does
// not count.
bool logged(const std::string& line) {
    for (const auto& l : get_logs())
        if (l == line) return true;
    return false;
}

struct PanelCommands : ::testing::Test {
    TestApp t;
    // Runs the configuration on each call, so a test can retry it after changing the shell, as the
    // missing-handle test does.
    NativeWindow toolbar_panel() {
        macos::configure_macos_window(t.app);
        return macos::PANEL_PTR.load();
    }
};

} // namespace

TEST_F(PanelCommands, FailBeforeThePanelExists) {
    const std::vector<std::pair<const char*, json>> calls = {
        {"move_panel", {{"x", 1}, {"y", 2}}},
        {"resize_panel", {{"width", 100}, {"height", 50}}},
        {"get_panel_position", json::object()},
        {"set_toolbar_sharing", {{"visible", true}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        // The outer optional must hold a value before the inner expected, which carries the
        // refusal, can be read.
        auto r = t.call(name, args);
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error(), "Panel not initialized");
    }
    // These never need the panel.
    for (const auto& [name, args] : std::vector<std::pair<const char*, json>>{
             {"set_dock_icon_hidden", {{"hidden", true}}},
             {"set_desktop_content_hidden", {{"hidden", false}}},
             {"start_drag", json::object()}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(t.call(name, args), CommandResult(nullptr));
    }
}

TEST_F(PanelCommands, ToolbarBecomesTheFixedPanel) {
    t.shell.add_window("toolbar");
    // The panel level is expected to equal this platform value, so 2000 appears unchanged in the
    // spec checked below.
    t.platform.shielding_level = 2000;
    NativeWindow panel = toolbar_panel();
    ASSERT_NE(panel, nullptr);

    auto p = t.platform.panel(panel);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->spec.kind, PanelKind::Toolbar);
    EXPECT_EQ(p->spec.level, 2000);
    EXPECT_EQ(p->spec.collection_behavior, 273u);
    EXPECT_TRUE(p->spec.movable_by_background);
    EXPECT_EQ(p->sharing, PanelSharing::Hidden);
    EXPECT_TRUE(p->ordered_front);
    EXPECT_EQ(t.platform.activation_policy(), ActivationPolicy::Accessory);
    // The order is pinned: the activation policy is set before the panel is made, and ordering it
    // front comes last.
    EXPECT_EQ(t.platform.calls(),
              (std::vector<std::string>{"activation_policy:accessory", "make_panel",
                                        "sharing:hidden", "clear_backgrounds",
                                        "watch_presses_outside", "order_front"}));
    // A press elsewhere on the screen is told to the pages, so the toolbar closes its lists.
    ASSERT_TRUE(t.platform.press_outside(panel));
    EXPECT_EQ(t.shell.emitted(), (std::vector<std::pair<std::string, json>>{
                                     {"toolbar-press-outside", nullptr}}));
    // The panel is the toolbar window itself: nothing hides it afterwards.
    EXPECT_TRUE(t.shell.window("toolbar")->visible);
    EXPECT_TRUE(logged("[Mavu] NSPanel created: level=2000, frame=[280,800,860,60]"));

    // The logged frame [280,800,860,60] gives x 280 and a top edge of 800 + 60 = 860.
    EXPECT_EQ(t.call("get_panel_position"), CommandResult(json::array({280.0, 860.0})));
}

TEST_F(PanelCommands, MissingToolbarOrHandleIsLoggedAndLeavesNoPanel) {
    // With no toolbar window yet the lookup fails, but the accessory activation policy has already
    // been applied.
    toolbar_panel();
    EXPECT_TRUE(logged("ERR: [Mavu] Could not find toolbar window"));
    EXPECT_EQ(t.platform.activation_policy(), ActivationPolicy::Accessory);

    t.shell.add_window("toolbar");
    t.shell.set_native_handles(false);
    toolbar_panel();
    EXPECT_TRUE(logged("ERR: [Mavu] Could not get ns_window handle"));

    EXPECT_EQ(macos::PANEL_PTR.load(), nullptr);
    EXPECT_EQ(t.call("get_panel_position")->error(), "Panel not initialized");
}

TEST_F(PanelCommands, ResizeKeepsTheTopLeftCornerAndMoveSetsIt) {
    t.shell.add_window("toolbar");
    NativeWindow panel = toolbar_panel();

    // Resizing to height 400 keeps the top at 860, so the origin y drops to 860 − 400 = 460.
    ASSERT_EQ(t.call("resize_panel", {{"width", 860}, {"height", 400}}), CommandResult(nullptr));
    EXPECT_EQ(t.platform.panel(panel)->frame, (Rect{280, 460, 860, 400}));
    EXPECT_EQ(t.call("get_panel_position"), CommandResult(json::array({280.0, 860.0})));

    // Moving sets the top-left directly; the next resize to height 60 then puts the origin at
    // 500.5 − 60 = 440.5.
    ASSERT_EQ(t.call("move_panel", {{"x", 10}, {"y", 500.5}}), CommandResult(nullptr));
    EXPECT_EQ(t.call("get_panel_position"), CommandResult(json::array({10.0, 500.5})));

    ASSERT_EQ(t.call("resize_panel", {{"width", 300}, {"height", 60}}), CommandResult(nullptr));
    EXPECT_EQ(t.platform.panel(panel)->frame, (Rect{10, 440.5, 300, 60}));
}

TEST_F(PanelCommands, SharingDockIconAndDesktopReachThePlatform) {
    t.shell.add_window("toolbar");
    NativeWindow panel = toolbar_panel();

    t.call("set_toolbar_sharing", {{"visible", true}});
    EXPECT_EQ(t.platform.panel(panel)->sharing, PanelSharing::Visible);
    t.call("set_toolbar_sharing", {{"visible", false}});
    EXPECT_EQ(t.platform.panel(panel)->sharing, PanelSharing::Hidden);

    t.call("set_dock_icon_hidden", {{"hidden", false}});
    EXPECT_EQ(t.platform.activation_policy(), ActivationPolicy::Regular);
    t.call("set_dock_icon_hidden", {{"hidden", true}});
    EXPECT_EQ(t.platform.activation_policy(), ActivationPolicy::Accessory);

    t.call("set_desktop_content_hidden", {{"hidden", true}});
    t.call("set_desktop_content_hidden", {{"hidden", false}});
    // Each desktop call is recorded in order, so both values of hidden are seen reaching the
    // platform.
    EXPECT_EQ(t.platform.desktop_hidden_calls(), (std::vector<bool>{true, false}));
}

TEST_F(PanelCommands, StudioCollectionBehaviorNeedsANativeWindow) {
    // Without a window of that label nothing reaches the platform; once it exists, exactly one
    // collection-behavior call is made, with the value pinned here.
    macos::set_studio_collection_behavior(t.app, "studio");
    EXPECT_TRUE(t.platform.calls().empty());
    t.shell.add_window("studio");
    macos::set_studio_collection_behavior(t.app, "studio");
    EXPECT_EQ(t.platform.calls(), (std::vector<std::string>{"collection_behavior:132"}));
}
