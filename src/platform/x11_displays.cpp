/*
 * Answers display queries for X11Platform. X11Desktop::monitors opens one X connection lazily
 * under its mutex and lists the monitors, main one first, and every other query here starts from
 * that list. Conversions between screen and root coordinates flip y about the main monitor's
 * rectangle. Queries that also talk to the server on that connection call monitors() first and
 * only then take the mutex.
 */
#include "platform.h"
#include "platform/x11_desktop.h"
#include "platform/x11_platform.h"
#include "x11_monitors.h"

#include <X11/Xlib.h>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

X11Platform::X11Platform() : displays_(new Displays) {}
X11Platform::~X11Platform() = default;

void X11Platform::DisplaysDeleter::operator()(Displays* d) const {
    delete d;
}

X11Platform::Displays& X11Platform::displays() {
    return *displays_;
}

void X11Desktop::ConnectionCloser::operator()(_XDisplay* display) const {
    XCloseDisplay(display);
}

Rect root_rect(const Monitor& m) {
    return {double(m.x), double(m.y), double(m.width), double(m.height)};
}

// Worked example: with main_root {0, 0, 1920, 1080}, frame {100, 50, 300, 200} maps to root {100,
// 830, 300, 200}, since 1080 - (50 + 200) = 830.
Rect screen_to_root(const Rect& f, const Rect& main_root) {
    return {main_root.x + f.x, main_root.y + main_root.height - (f.y + f.height), f.width,
            f.height};
}

// The inverse of screen_to_root: the root rect {100, 830, 300, 200} from that example comes back
// as {100, 50, 300, 200}.
Rect root_to_screen(const Rect& r, const Rect& main_root) {
    return {r.x - main_root.x, main_root.y + main_root.height - (r.y + r.height), r.width,
            r.height};
}

std::vector<Monitor> X11Desktop::monitors() {
    std::lock_guard g(mutex);
    // A failed open leaves the pointer empty, so the next call tries again.
    if (!connection) connection.reset(XOpenDisplay(nullptr));
    if (!connection) return {};
    return x11_monitors::list(connection.get());
}

Rect X11Desktop::main_root() {
    auto monitors = this->monitors();
    return monitors.empty() ? Rect{} : root_rect(monitors.front());
}

DisplayId X11Platform::main_display_id() {
    auto monitors = displays().monitors();
    return monitors.empty() ? 0 : monitors.front().id;
}

bool X11Platform::display_is_active(DisplayId id) {
    for (const auto& m : displays().monitors())
        if (m.id == id) return true;
    return false;
}

// Global coordinates: root coordinates less the main monitor's origin.
Rect X11Platform::display_bounds(DisplayId id) {
    auto monitors = displays().monitors();
    // monitors.front() is only reached inside the loop, so the list is not empty there; the main
    // monitor itself gets origin 0, 0.
    for (const auto& m : monitors)
        if (m.id == id)
            return {double(m.x - monitors.front().x), double(m.y - monitors.front().y),
                    double(m.width), double(m.height)};
    return {};
}

namespace {

// Ranges are half-open, so a point on a shared edge goes to the monitor that starts there; where
// monitors overlap, the earlier one in the list wins.
const Monitor* monitor_at(const std::vector<Monitor>& monitors, int x, int y) {
    for (const auto& m : monitors)
        if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return &m;
    return nullptr;
}

} // namespace

std::optional<Platform::PointerDisplay> X11Platform::pointer_display() {
    auto& d = displays();
    // monitors() takes the mutex itself and std::mutex is not recursive, so it must run before the
    // lock; it also opens the connection if it can.
    auto monitors = d.monitors();
    std::lock_guard g(d.mutex);
    if (!d.connection) return std::nullopt;
    Display* x = d.connection.get();
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &win_x, &win_y,
                       &mask))
        return std::nullopt;
    const Monitor* m = monitor_at(monitors, root_x, root_y);
    if (m == nullptr) return std::nullopt;
    // The second field tells whether the first mouse button is held.
    return PointerDisplay{m->id, (mask & Button1Mask) != 0};
}

std::optional<DisplayId> X11Platform::window_display(std::uint32_t window_id) {
    auto& d = displays();
    auto monitors = d.monitors();
    std::lock_guard g(d.mutex);
    if (!d.connection || window_id == 0) return std::nullopt;
    Display* x = d.connection.get();
    // A window that is gone gets an error from the server, which GDK's handler lets pass on a
    // connection it did not open.
    XWindowAttributes a{};
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    bool known = XGetWindowAttributes(x, window_id, &a) &&
                 XTranslateCoordinates(x, window_id, DefaultRootWindow(x), 0, 0, &root_x, &root_y,
                                       &child);
    if (!known) return std::nullopt;
    // The monitor is chosen by the window's centre: a window at root (100, 100) with size 200 x
    // 100 is looked up at (200, 150).
    const Monitor* m = monitor_at(monitors, root_x + a.width / 2, root_y + a.height / 2);
    if (m == nullptr) return std::nullopt;
    return m->id;
}
