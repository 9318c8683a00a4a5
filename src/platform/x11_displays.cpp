#include "platform/x11_desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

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

std::optional<X11Monitor> main_monitor(const std::vector<X11Monitor>& monitors) {
    for (const auto& m : monitors)
        if (m.primary) return m;
    for (const auto& m : monitors)
        if (m.root.x == 0 && m.root.y == 0) return m;
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

Rect screen_to_root(const Rect& f, const Rect& main_root) {
    return {main_root.x + f.x, main_root.y + main_root.height - (f.y + f.height), f.width,
            f.height};
}

Rect root_to_screen(const Rect& r, const Rect& main_root) {
    return {r.x - main_root.x, main_root.y + main_root.height - (r.y + r.height), r.width,
            r.height};
}

std::vector<X11Monitor> X11Desktop::monitors() {
    std::lock_guard g(mutex);
    if (!connection) connection.reset(XOpenDisplay(nullptr));
    Display* dpy = connection.get();
    if (dpy == nullptr) return {};

    std::vector<X11Monitor> out;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Monitors arrived with RandR 1.5; asking an older server would end the connection.
    if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> info(
            XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count), &XRRFreeMonitors);
        for (int i = 0; info && i < count; ++i) {
            const XRRMonitorInfo& m = info.get()[i];
            out.push_back({static_cast<DisplayId>(m.name),
                           Rect{double(m.x), double(m.y), double(m.width), double(m.height)},
                           m.primary != 0});
        }
    }
    if (out.empty()) {
        int screen = DefaultScreen(dpy);
        out.push_back(
            {0, Rect{0, 0, double(DisplayWidth(dpy, screen)), double(DisplayHeight(dpy, screen))},
             true});
    }
    return out;
}

Rect X11Desktop::main_root() {
    auto main = main_monitor(monitors());
    return main ? main->root : Rect{};
}

DisplayId X11Platform::main_display_id() {
    auto main = main_monitor(displays().monitors());
    return main ? main->id : 0;
}

bool X11Platform::display_is_active(DisplayId id) {
    for (const auto& m : displays().monitors())
        if (m.id == id) return true;
    return false;
}

// Global coordinates: root coordinates less the main monitor's origin.
Rect X11Platform::display_bounds(DisplayId id) {
    auto monitors = displays().monitors();
    auto main = main_monitor(monitors);
    for (const auto& m : monitors)
        if (m.id == id)
            return {m.root.x - main->root.x, m.root.y - main->root.y, m.root.width, m.root.height};
    return {};
}
