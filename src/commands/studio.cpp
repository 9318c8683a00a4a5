#include "commands/studio.h"

namespace commands::studio {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::studio
