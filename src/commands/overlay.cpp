#include "commands/overlay.h"

namespace commands::overlay {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::overlay
