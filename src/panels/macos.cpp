/*
 * Turns the shell's toolbar and overlay windows into floating panels through the Platform port,
 * and publishes the panel handles in PANEL_PTR and OVERLAY_PTR for other threads. The toolbar
 * panel starts at a fixed frame at the shielding level. The overlay keeps its window's frame one
 * level below, so the toolbar stays above it. Both panels are hidden from captures, drawn without
 * web view backgrounds and ordered front last. The studio's behaviour change is handed to the main
 * thread and waited for.
 */
#include "panels/macos.h"

#include "app.h"
#include "app_handle.h"
#include "log.h"
#include "platform.h"
#include "window_labels.h"

#include <fmt/core.h>
#include <string>

namespace macos {

namespace {

// Whole points only; TOOLBAR_PANEL_FRAME prints as "[280,800,860,60]".
std::string frame_text(const Rect& f) {
    return fmt::format("[{:.0f},{:.0f},{:.0f},{:.0f}]", f.x, f.y, f.width, f.height);
}

} // namespace

void configure_macos_window(App& app) {
    // Set before any lookup, so the policy holds even when the toolbar setup below gives up.
    app.platform.set_activation_policy(ActivationPolicy::Accessory);

    if (!app.handle.window_exists(labels::TOOLBAR)) {
        log_error("[Mavu] Could not find toolbar window");
        return;
    }
    auto window = app.handle.native_window(labels::TOOLBAR);
    if (!window) {
        log_error("[Mavu] Could not get ns_window handle");
        return;
    }

    // Read once, so the logged level is the one the panel was given.
    int level = app.platform.shielding_window_level();
    NativeWindow panel =
        app.platform.make_panel(*window, PanelSpec{
                                             .kind = PanelKind::Toolbar,
                                             .content_rect = TOOLBAR_PANEL_FRAME,
                                             .level = level,
                                             .collection_behavior = PANEL_COLLECTION_BEHAVIOR,
                                             .movable_by_background = true,
                                         });
    // Left out of screen captures until the page allows it.
    app.platform.set_panel_sharing(panel, PanelSharing::Hidden);
    fix_transparency(app, panel);
    // The toolbar never has the focus, so nothing else would tell it of a click elsewhere.
    app.platform.watch_presses_outside(
        panel, [&app] { (void)app.handle.emit(PRESS_OUTSIDE_TOOLBAR_EVENT, nullptr); });
    // Published only after sharing, transparency and the press watch are set up.
    PANEL_PTR.store(panel);
    // The panel is the toolbar window itself here, so there is no emptied window to put away.
    app.platform.order_front(panel);
    log_info(fmt::format("[Mavu] NSPanel created: level={}, frame={}", level,
                         frame_text(TOOLBAR_PANEL_FRAME)));
}

void convert_overlay_to_panel(App& app, NativeWindow window) {
    // The overlay keeps the frame the shell gave its window.
    Rect frame = app.platform.panel_frame(window);
    NativeWindow panel =
        app.platform.make_panel(window, PanelSpec{
                                            .kind = PanelKind::Overlay,
                                            .content_rect = frame,
                                            .level = app.platform.shielding_window_level() - 1,
                                            .collection_behavior = PANEL_COLLECTION_BEHAVIOR,
                                            .movable_by_background = false,
                                        });
    app.platform.set_panel_sharing(panel, PanelSharing::Hidden);
    fix_transparency(app, panel);
    OVERLAY_PTR.store(panel);
    app.platform.order_front(panel);
    // The level is read back from the panel rather than taken from the request.
    log_info(fmt::format("[Mavu] overlay NSPanel created: level={}, frame={}",
                         app.platform.panel_level(panel), frame_text(frame)));
}

void fix_transparency(App& app, NativeWindow window) {
    app.platform.clear_backgrounds(window);
}

void set_studio_collection_behavior(App& app, const std::string& label) {
    // The label is captured by reference; the synchronous call lets it outlive the work.
    app.handle.run_on_main_sync([&] {
        if (auto window = app.handle.native_window(label))
            app.platform.set_collection_behavior(*window, STUDIO_COLLECTION_BEHAVIOR);
    });
}

} // namespace macos
