#pragma once

#include "page_bridge/dispatcher.h"

namespace commands::window {

// Adds this module's page commands to the table.
void add_commands(CommandTable& table);

// How quit_app finally ends the process (exit_process by default); tests put a recorder here.
using ProcessExit = void (*)(int code);
void set_process_exit(ProcessExit exit);

} // namespace commands::window
