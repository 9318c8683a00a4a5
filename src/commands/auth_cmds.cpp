#include "commands/auth_cmds.h"

namespace commands::auth_cmds {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::auth_cmds
