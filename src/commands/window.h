#pragma once

#include "dispatcher.h"

namespace commands::window {

// Adds this module's page commands to the table.
void add_commands(CommandTable& table);

} // namespace commands::window
