#pragma once

#include "options.h"

namespace mavu {

// Full-screen area picker over one monitor. Prints "AREA:x,y,w,h" (relative to the monitor)
// when a drag ends; Escape, a right click or SIGTERM cancel without output.
int run_picker(const PickAreaOptions& options);

} // namespace mavu
