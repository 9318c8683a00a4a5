#pragma once

#include "x11_monitors.h"

namespace mavu {

// The helper's displays are the monitors the program lists too (same ids, same main monitor).
using Monitor = x11_monitors::Monitor;

} // namespace mavu
