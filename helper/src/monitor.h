#pragma once

#include <cstdint>

namespace mavu {

// A RandR monitor. Its id is the atom of the monitor's name, which the X server keeps for as
// long as it runs. Without RandR the whole screen is one monitor with id 0.
struct Monitor {
    std::uint32_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

} // namespace mavu
