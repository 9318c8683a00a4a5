#pragma once

#include "page_bridge/dispatcher.h"

namespace commands::panel {

// Adds this module's page commands to the table.
void add_commands(CommandTable& table);

} // namespace commands::panel
