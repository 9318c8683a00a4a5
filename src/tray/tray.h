// Tray: the menu in the system tray and the windows it opens, the studio window among them.
#pragma once

#include "app.h"
#include "app_handle.h"

#include <expected>
#include <string>
#include <vector>

namespace tray {

// The menu's entries by id: the menu is built, answered and updated through these.
namespace menu_id {
inline constexpr const char* RESTART_TO_UPDATE = "restart_to_update";
inline constexpr const char* OPEN_TOOLBAR = "open_toolbar";
inline constexpr const char* OPEN_DASHBOARD = "open_dashboard";
inline constexpr const char* SHOW_LOGS = "show_logs";
inline constexpr const char* QUIT = "quit";
} // namespace menu_id

// The tray menu as it starts: "Restart to Update" stays disabled until an update is ready.
std::vector<MenuItemSpec> menu_items();

// Handles the tray menu entry with this id; other ids are ignored. Main thread.
void on_tray_menu_event(App& app, const std::string& item_id);

// Close handler of the sign-in and studio windows: brings the toolbar back.
void restore_toolbar_on_close(App& app);

// Shows and focuses the "toolbar" window when it exists.
void show_and_focus_toolbar(App& app);

// The one "studio" window, which the studio and the dashboard share: an open one is sent to the
// spec's address, shown and focused; otherwise one is built from the spec, and closing it brings
// the toolbar back. Answers whether a new window was built, or why building it failed.
std::expected<bool, std::string> show_studio_window(App& app, WindowSpec spec);

} // namespace tray
