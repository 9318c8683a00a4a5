#include "tray/tray.h"

#include "app.h"
#include "app_handle.h"
#include "util/url.h"
#include "window_labels.h"

#include <utility>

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
    std::string workspace_id = app.state.session.lock()->workspace_id.value_or("");
    std::string address = dashboard_url(app.config.web_base_url, workspace_id);

    if (app.handle.window_exists(labels::STUDIO)) {
        app.handle.navigate(labels::STUDIO, address);
        app.handle.show_window(labels::STUDIO);
        app.handle.focus_window(labels::STUDIO);
        return;
    }
    if (app.handle.build_window(dashboard_window(std::move(address))))
        app.handle.on_close_requested(labels::STUDIO, [&app] { restore_toolbar_on_close(app); });
}

} // namespace

void show_and_focus_toolbar(App& app) {
    if (!app.handle.window_exists(labels::TOOLBAR)) return;
    app.handle.show_window(labels::TOOLBAR);
    app.handle.focus_window(labels::TOOLBAR);
}

void restore_toolbar_on_close(App& app) {
    show_and_focus_toolbar(app);
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == "quit") {
        app.handle.request_exit(0);
    } else if (item_id == "show_logs") {
        show_logs(app);
    } else if (item_id == "open_toolbar") {
        show_and_focus_toolbar(app);
    } else if (item_id == "open_dashboard") {
        open_dashboard(app);
    } else if (item_id == "restart_to_update") {
        app.handle.restart();
    }
}

} // namespace tray
