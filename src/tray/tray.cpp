/*
 * Builds the tray menu's starting entries and routes each chosen entry id to its action: quitting,
 * restarting, or showing the logs, toolbar or dashboard windows. Windows are looked up by label,
 * so an open logs, toolbar or studio window is shown and focused instead of a second one being
 * built. The dashboard reuses the studio window, pointed at an address made from the configured
 * web base URL and the session's workspace id.
 */
#include "tray/tray.h"

#include "app.h"
#include "app_handle.h"
#include "util/url.h"
#include "window_labels.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tray {

namespace {

WindowSpec logs_window() {
    WindowSpec w;
    w.label = labels::LOGS;
    w.url = "logs.html";
    w.title = "Mavu Logs";
    w.inner_size = {900, 550};
    w.min_size = {500, 300};
    w.resizable = true;
    w.decorations = true;
    w.center = true;
    return w;
}

// A remote page at the given address; the label set here is set again by show_studio_window before
// building.
WindowSpec dashboard_window(std::string address) {
    WindowSpec w;
    w.label = labels::STUDIO;
    w.url = std::move(address);
    w.remote = true;
    w.title = "Mavu Dashboard";
    w.inner_size = {1400, 900};
    w.min_size = {900, 600};
    w.resizable = true;
    w.decorations = true;
    w.center = true;
    return w;
}

void show_logs(App& app) {
    if (app.handle.window_exists(labels::LOGS)) {
        app.handle.show_window(labels::LOGS);
        app.handle.focus_window(labels::LOGS);
        return;
    }
    (void)app.handle.build_window(logs_window());
}

void open_dashboard(App& app) {
    // Without a signed-in workspace the id is empty, and dashboard_url is given an empty string.
    std::string workspace_id = app.state.session.lock()->workspace_id.value_or("");
    (void)show_studio_window(
        app, dashboard_window(dashboard_url(app.config.web_base_url, workspace_id)));
}

} // namespace

std::vector<MenuItemSpec> menu_items() {
    return {
        {menu_id::RESTART_TO_UPDATE, "Restart to Update", false},
        {},
        {menu_id::OPEN_TOOLBAR, "Show Recorder", true},
        {menu_id::OPEN_DASHBOARD, "Open Dashboard", true},
        {menu_id::SHOW_LOGS, "Show Logs", true},
        {},
        {menu_id::QUIT, "Quit Mavu", true},
    };
}

void show_and_focus_toolbar(App& app) {
    if (!app.handle.window_exists(labels::TOOLBAR)) return;
    app.handle.show_window(labels::TOOLBAR);
    app.handle.focus_window(labels::TOOLBAR);
}

void restore_toolbar_on_close(App& app) {
    show_and_focus_toolbar(app);
}

std::expected<bool, std::string> show_studio_window(App& app, WindowSpec spec) {
    if (app.handle.window_exists(labels::STUDIO)) {
        // Loaded by the shell, not by a script of the page: upload results sent from here on
        // wait for the new page instead of reaching the one it replaces.
        app.handle.navigate(labels::STUDIO, spec.url);
        app.handle.show_window(labels::STUDIO);
        app.handle.focus_window(labels::STUDIO);
        return false;
    }
    // Any label in the caller's spec is overwritten, so the window_exists check above finds this
    // window on later calls.
    spec.label = labels::STUDIO;
    if (auto built = app.handle.build_window(spec); !built) return std::unexpected(built.error());
    // Registered only for a newly built window; an open window that is reused keeps the handler it
    // was built with.
    app.handle.on_close_requested(labels::STUDIO, [&app] { restore_toolbar_on_close(app); });
    return true;
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == menu_id::QUIT) {
        app.handle.request_exit(0);
    } else if (item_id == menu_id::SHOW_LOGS) {
        show_logs(app);
    } else if (item_id == menu_id::OPEN_TOOLBAR) {
        show_and_focus_toolbar(app);
    } else if (item_id == menu_id::OPEN_DASHBOARD) {
        open_dashboard(app);
    } else if (item_id == menu_id::RESTART_TO_UPDATE) {
        app.handle.restart();
    }
}

} // namespace tray
