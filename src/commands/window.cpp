#include "commands/window.h"

namespace commands::window {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::window
