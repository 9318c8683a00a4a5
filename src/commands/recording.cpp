#include "commands/recording.h"

namespace commands::recording {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::recording
