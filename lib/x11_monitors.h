// The monitors of the X screen as the program and its capture helper both see them: the same
// list, the same ids and the same main monitor, so a display id the helper lists names the
// same monitor in the program, and both count global coordinates from the same corner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct _XDisplay;

namespace x11_monitors {

// A RandR monitor, in root-window pixels.
//
// Its id is the monitor's name atom (XRRMonitorInfo::name) as an unsigned 32-bit number: stable
// while the X server runs, unique per monitor, and present also for monitors made with
// `xrandr --setmonitor` that have no outputs. Without RandR monitors the whole screen is one
// monitor with id 0.
struct Monitor {
    std::uint32_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

// Moves the main monitor to the front: the primary one, else the one at the root origin, else
// the first listed. The others keep their order.
void put_main_first(std::vector<Monitor>& monitors);

// The monitors as they are now, the main one first, then the others in the server's order.
// Never empty.
std::vector<Monitor> list(_XDisplay* display);

// The monitor with `id`; the main one (the first of a listed set) when there is no id or no
// monitor has it. Nothing only for an empty list.
std::optional<Monitor> by_id_or_main(std::span<const Monitor> monitors,
                                     std::optional<std::uint32_t> id);

} // namespace x11_monitors
