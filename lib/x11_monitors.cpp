/*
 * Reads the X screen's RandR monitors into Monitor values and puts the main one first, so
 * by_id_or_main can fall back to the front entry. When RandR is older than 1.5 or lists nothing,
 * the whole screen becomes one primary monitor with id 0.
 */
#include "x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace x11_monitors {

void put_main_first(std::vector<Monitor>& monitors) {
    auto main = std::ranges::find_if(monitors, [](const Monitor& m) { return m.primary; });
    if (main == monitors.end())
        main =
            std::ranges::find_if(monitors, [](const Monitor& m) { return m.x == 0 && m.y == 0; });
    // Rotating the single range [main, main+1] moves only that monitor to the front: [A, B, C]
    // with main C becomes [C, A, B].
    if (main != monitors.end()) std::rotate(monitors.begin(), main, main + 1);
}

std::vector<Monitor> list(Display* display) {
    std::vector<Monitor> monitors;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Monitors arrived with RandR 1.5; asking an older server is a protocol error.
    if (XRRQueryExtension(display, &event_base, &error_base) &&
        XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        const std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> info(
            XRRGetMonitors(display, DefaultRootWindow(display), True, &count), &XRRFreeMonitors);
        // A null result from XRRGetMonitors yields no monitors, so the whole-screen fallback below
        // applies.
        for (int i = 0; info && i < count; ++i) {
            const XRRMonitorInfo& m = info.get()[i];
            monitors.push_back(
                {static_cast<std::uint32_t>(m.name), m.x, m.y, m.width, m.height, m.primary != 0});
        }
    }
    // This fallback keeps list() from ever returning an empty vector.
    if (monitors.empty()) {
        const int screen = DefaultScreen(display);
        monitors.push_back(
            {0, 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), true});
    }
    put_main_first(monitors);
    return monitors;
}

std::optional<Monitor> by_id_or_main(std::span<const Monitor> monitors,
                                     std::optional<std::uint32_t> id) {
    if (monitors.empty()) return std::nullopt;
    if (id) {
        auto it = std::ranges::find_if(monitors, [&](const Monitor& m) { return m.id == *id; });
        if (it != monitors.end()) return *it;
    }
    // An unknown or absent id falls back to the front entry, which list() made the main monitor.
    return monitors.front();
}

} // namespace x11_monitors
