#pragma once

#include "page_bridge/dispatcher.h"

namespace commands::window {

// Deletes the last recording's files and forgets it, then brings the toolbar back.
CommandResult discard_recording(App& app, const Args& args, const Caller& caller);

} // namespace commands::window
