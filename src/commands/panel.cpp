#include "commands/panel.h"

namespace commands::panel {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::panel
