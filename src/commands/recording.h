/*
 * Declares the recording page commands so they can be called directly as well as through the table
 * that add_commands fills.
 */
#pragma once

#include "page_bridge/dispatcher.h"

namespace commands::recording {

// Adds this module's page commands to the table, and discard_recording of commands::window.
void add_commands(CommandTable& table);

// Each handler reads its arguments by the names add_commands registers and answers null, JSON or
// an error text.
CommandResult start_recording(App& app, const Args& args, const Caller& caller);
CommandResult stop_recording(App& app, const Args& args, const Caller& caller);
CommandResult pause_recording(App& app, const Args& args, const Caller& caller);
CommandResult resume_recording(App& app, const Args& args, const Caller& caller);
CommandResult set_area_crop(App& app, const Args& args, const Caller& caller);
CommandResult pick_area(App& app, const Args& args, const Caller& caller);
CommandResult list_windows(App& app, const Args& args, const Caller& caller);
CommandResult list_displays(App& app, const Args& args, const Caller& caller);
CommandResult get_frontmost_window(App& app, const Args& args, const Caller& caller);
CommandResult check_permissions(App& app, const Args& args, const Caller& caller);
CommandResult request_screen_access(App& app, const Args& args, const Caller& caller);

} // namespace commands::recording
