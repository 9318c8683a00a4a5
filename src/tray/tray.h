// The tray menu's actions and the windows they open.
#pragma once

#include "app.h"

#include <string>

namespace tray {

// Handles the tray menu entry with this id; other ids are ignored. Main thread.
void on_tray_menu_event(App& app, const std::string& item_id);

// Close handler of the sign-in and studio windows: brings the toolbar back.
void restore_toolbar_on_close(App& app);

// Shows and focuses the "toolbar" window when it exists.
void show_and_focus_toolbar(App& app);

} // namespace tray
