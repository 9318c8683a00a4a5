#include "commands/audio.h"

namespace commands::audio {

void add_commands(CommandTable& /*table*/) {}

} // namespace commands::audio
