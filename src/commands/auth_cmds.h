#pragma once

#include "page_bridge/dispatcher.h"

namespace commands::auth_cmds {

// Adds this module's page commands to the table.
void add_commands(CommandTable& table);

} // namespace commands::auth_cmds
