/*
 * Page commands for the native toolbar panel and app-wide window settings. Each panel command
 * first looks up the shared panel pointer and answers "Panel not initialized" while it is null;
 * the dock icon and desktop content commands need no panel. Positions come from the panel's frame,
 * whose y is the bottom edge, so the top is y plus height.
 */
#include "commands/panel.h"

#include "app.h"
#include "app_handle.h"
#include "page_bridge/dispatcher.h"
#include "panels/macos.h"
#include "platform.h"
#include <expected>
#include <string>

using nlohmann::json;

namespace commands::panel {

namespace {

// The toolbar panel, or the error every panel command gives before it exists.
std::expected<NativeWindow, std::string> toolbar_panel() {
    if (NativeWindow panel = macos::PANEL_PTR.load()) return panel;
    return std::unexpected(std::string("Panel not initialized"));
}

CommandResult move_panel(App& app, const Args& args, const Caller&) {
    auto panel = toolbar_panel();
    if (!panel) return std::unexpected(panel.error());
    // The x and y given are used as the panel's top-left corner, the same pair that
    // get_panel_position answers.
    app.platform.set_panel_top_left(*panel, args.number("x"), args.number("y"));
    return nullptr;
}

// The top-left corner stays; the panel grows or shrinks downward and to the right.
CommandResult resize_panel(App& app, const Args& args, const Caller&) {
    auto panel = toolbar_panel();
    if (!panel) return std::unexpected(panel.error());
    Rect f = app.platform.panel_frame(*panel);
    double width = args.number("width");
    double height = args.number("height");
    // The new bottom is the old top less the new height. A frame at y 100 with height 50 has its
    // top at 150; resized to height 80 it gets y 70, so its top stays at 150.
    app.platform.set_panel_frame(*panel, Rect{f.x, f.y + f.height - height, width, height});
    return nullptr;
}

// [x, top] of the panel, in screen coordinates.
CommandResult get_panel_position(App& app, const Args&, const Caller&) {
    auto panel = toolbar_panel();
    if (!panel) return std::unexpected(panel.error());
    Rect f = app.platform.panel_frame(*panel);
    // This answers the top edge rather than the frame's y, so the pair can be handed straight back
    // to move_panel.
    return json::array({f.x, f.y + f.height});
}

CommandResult set_toolbar_sharing(App& app, const Args& args, const Caller&) {
    auto panel = toolbar_panel();
    if (!panel) return std::unexpected(panel.error());
    app.platform.set_panel_sharing(*panel, args.flag("visible") ? PanelSharing::Visible
                                                                : PanelSharing::Hidden);
    return nullptr;
}

CommandResult set_dock_icon_hidden(App& app, const Args& args, const Caller&) {
    // Hiding the dock icon switches the app to the Accessory activation policy; showing it goes
    // back to Regular.
    app.platform.set_activation_policy(args.flag("hidden") ? ActivationPolicy::Accessory
                                                           : ActivationPolicy::Regular);
    return nullptr;
}

CommandResult set_desktop_content_hidden(App& app, const Args& args, const Caller&) {
    app.platform.set_desktop_content_hidden(args.flag("hidden"));
    return nullptr;
}

// The page drags the panel itself (get_panel_position + move_panel).
CommandResult start_drag(App&, const Args&, const Caller&) {
    // It does nothing and answers null, so a page call to it still succeeds.
    return nullptr;
}

} // namespace

// Every panel command is registered as Sync, each with the argument names and types its handler
// reads.
void add_commands(CommandTable& t) {
    t.push_back({"start_drag", CommandKind::Sync, {}, start_drag});
    t.push_back({"move_panel",
                 CommandKind::Sync,
                 {{"x", ArgType::Number}, {"y", ArgType::Number}},
                 move_panel});
    t.push_back({"resize_panel",
                 CommandKind::Sync,
                 {{"width", ArgType::Number}, {"height", ArgType::Number}},
                 resize_panel});
    t.push_back({"get_panel_position", CommandKind::Sync, {}, get_panel_position});
    t.push_back({"set_toolbar_sharing",
                 CommandKind::Sync,
                 {{"visible", ArgType::Bool}},
                 set_toolbar_sharing});
    t.push_back({"set_dock_icon_hidden",
                 CommandKind::Sync,
                 {{"hidden", ArgType::Bool}},
                 set_dock_icon_hidden});
    t.push_back({"set_desktop_content_hidden",
                 CommandKind::Sync,
                 {{"hidden", ArgType::Bool}},
                 set_desktop_content_hidden});
}

} // namespace commands::panel
