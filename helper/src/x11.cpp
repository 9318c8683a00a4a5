/*
 * Xlib and xcb helpers for the recorder. They open the display with process-wide error and
 * connection handlers, catch protocol errors around single calls, detect XWayland, and list the
 * top-level windows that can be recorded. open_display installs the handler that ErrorTrap depends
 * on, so it must come before any trap. An ErrorTrap notes the serial of its first request;
 * failed() syncs, so every error up to that point has reached record_error, and then compares
 * serials. list_windows takes the stacking order (the window manager's list, or a tree walk that
 * finds clients inside frames), filters it, and reads geometry, application and title for each
 * window. ServerWatch is a separate xcb connection that only notices the server going away.
 */
#include "x11.h"

#include "c_handle.h"
#include "output.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavu::x11 {
namespace {

// Xlib has one process-wide error handler; it keeps the request serial of the latest error and
// each trap compares it with the first request made in its scope.
std::atomic<unsigned long> g_last_error_serial{0};

int record_error(Display*, XErrorEvent* event) noexcept {
    // Only the newest serial is kept. Returning 0 lets Xlib carry on; the call that failed learns
    // of it through its trap.
    g_last_error_serial.store(event->serial);
    return 0;
}

// Xlib ends the process once this returns; it is said in the helper's own words and the end is
// immediate, as Xlib's would be, since the call that failed may be on any thread. The words are
// written as they are, with nothing that could fail on the way.
int on_connection_lost(Display*) noexcept {
    std::fputs("the X display went away\n", stderr);
    std::_Exit(1);
}

Atom atom(Display* display, const char* name) {
    // Atoms missing on the server are created, so comparisons with property contents work even for
    // names no client has used yet.
    return XInternAtom(display, name, False);
}

// Reads a whole property of the expected type and format; empty when it is missing.
template <class T>
std::vector<T> read_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    ErrorTrap trap(display);
    // The length is counted in 32-bit units, so 1 << 24 asks for up to 64 MiB, enough to take the
    // whole property in one request. On a type mismatch Xlib returns no data, which the checks
    // below catch.
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 24, False, type,
                                          &actual_type, &actual_format, &count, &remaining, &raw);
    // Owns the buffer from here on, so it is freed on every return path.
    XPtr<unsigned char> data(raw);
    if (trap.failed() || status != Success || data == nullptr || actual_type != type) {
        return {};
    }
    // Xlib hands 32-bit items as longs.
    constexpr int format = sizeof(T) == 1 ? 8 : sizeof(T) == 2 ? 16 : 32;
    if (actual_format != format) {
        return {};
    }
    const T* first = reinterpret_cast<const T*>(data.get());
    // count is in items, not bytes.
    return std::vector<T>(first, first + count);
}

// Each Latin-1 byte is its own code point. Above 0x7F it becomes two UTF-8 bytes: 0xE9 gives 0xC3
// 0xA9.
std::string latin1_to_utf8(const std::vector<unsigned char>& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string window_title(Display* display, Window window) {
    // The title is looked up in order: _NET_WM_NAME as UTF-8, then WM_NAME as Latin-1 STRING, then
    // Xlib's conversion. It is empty when none of them gives text.
    const Atom utf8 = atom(display, "UTF8_STRING");
    auto name = read_property<unsigned char>(display, window, atom(display, "_NET_WM_NAME"), utf8);
    if (!name.empty()) {
        return std::string(name.begin(), name.end());
    }
    auto legacy = read_property<unsigned char>(display, window, XA_WM_NAME, XA_STRING);
    if (!legacy.empty()) {
        return latin1_to_utf8(legacy);
    }
    // Compound text or another encoding: let Xlib convert it.
    XTextProperty property{};
    ErrorTrap trap(display);
    if (XGetWMName(display, window, &property) == 0 || trap.failed()) {
        return {};
    }
    XPtr<unsigned char> value(property.value);
    char** list = nullptr;
    int count = 0;
    std::string title;
    const int status = Xutf8TextPropertyToTextList(display, &property, &list, &count);
    const CHandle<char*, XFreeStringList> owned(list);
    // A positive status counts characters that could not be converted, so text is still taken in
    // that case; negative values are errors.
    if (status >= Success && count > 0) {
        title = list[0];
    }
    return title;
}

// GTK and Qt derive the class by capitalising the program name ("mavu-recorder" becomes
// "Mavu-recorder"); the program name is what applications call themselves, so that is reported
// then. Otherwise the class names the application better than the instance ("firefox" rather
// than "Navigator").
std::string window_app(Display* display, Window window) {
    XClassHint hint{};
    ErrorTrap trap(display);
    if (XGetClassHint(display, window, &hint) == 0 || trap.failed()) {
        return {};
    }
    XPtr<char> name(hint.res_name);
    XPtr<char> cls(hint.res_class);
    std::string instance = name ? name.get() : "";
    std::string klass = cls ? cls.get() : "";
    // Strings of different lengths are never equal. For example, instance "code" with class "Code"
    // reports "code"; an empty class reports the instance, and an empty instance reports the
    // class.
    const auto same_ignoring_case = std::ranges::equal(instance, klass, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    if (klass.empty() || same_ignoring_case) {
        return instance.empty() ? klass : instance;
    }
    return klass;
}

bool has_wm_state(Display* display, Window window) {
    const Atom wm_state = atom(display, "WM_STATE");
    // A window carrying WM_STATE, of that same type, is one the window manager manages as a
    // client.
    return !read_property<long>(display, window, wm_state, wm_state).empty();
}

// Under a reparenting window manager without EWMH the root's children are frames; the client
// is the descendant that carries WM_STATE.
Window find_client(Display* display, Window window, int depth = 0) {
    if (has_wm_state(display, window)) {
        return window;
    }
    // WM_STATE is checked down to depth 5, but children are only searched from depth 4 or less.
    if (depth > 4) {
        return None;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    ErrorTrap trap(display);
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0 || trap.failed()) {
        return None;
    }
    XPtr<Window> owned(children);
    // XQueryTree lists children bottom to top, so walking backwards returns the topmost client.
    for (unsigned int i = count; i-- > 0;) {
        if (const Window client = find_client(display, children[i], depth + 1); client != None) {
            return client;
        }
    }
    return None;
}

// Docks, desktops and minimised windows cannot be recorded as windows.
bool is_recordable(Display* display, Window window) {
    const auto types =
        read_property<long>(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
    const Atom dock = atom(display, "_NET_WM_WINDOW_TYPE_DOCK");
    const Atom desktop = atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP");
    for (long type : types) {
        if (static_cast<Atom>(type) == dock || static_cast<Atom>(type) == desktop) {
            return false;
        }
    }
    const Atom hidden = atom(display, "_NET_WM_STATE_HIDDEN");
    for (long state :
         read_property<long>(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM)) {
        if (static_cast<Atom>(state) == hidden) {
            return false;
        }
    }
    // Must also be viewable, which excludes unmapped windows.
    const auto geometry = window_geometry(display, window);
    return geometry && geometry->viewable;
}

std::vector<Window> stacking_order_topmost_first(Display* display) {
    const Window root = DefaultRootWindow(display);
    const auto stacking =
        read_property<long>(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    const auto wm_check =
        read_property<long>(display, root, atom(display, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    std::vector<Window> order;
    // The window manager's list is used only when a supporting window manager is announced;
    // otherwise the tree walk below runs.
    if (!wm_check.empty() && !stacking.empty()) {
        // The list runs bottom to top.
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            order.push_back(static_cast<Window>(*it));
        }
        return order;
    }

    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) {
        return order;
    }
    XPtr<Window> owned(children);
    // Topmost first. Override-redirect windows such as menus, unmapped windows and input-only
    // windows are skipped.
    for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes{};
        ErrorTrap trap(display);
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || trap.failed() ||
            attributes.override_redirect || attributes.map_state != IsViewable ||
            attributes.c_class != InputOutput) {
            continue;
        }
        const Window client = find_client(display, children[i]);
        // When no descendant carries WM_STATE, the frame itself is listed.
        order.push_back(client != None ? client : children[i]);
    }
    return order;
}

} // namespace

std::expected<DisplayPtr, std::string> open_display() {
    const char* name = std::getenv("DISPLAY");
    // XOpenDisplay(nullptr) reads DISPLAY itself; name is fetched only for the message.
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        return std::unexpected(
            std::string("cannot open the X display ") +
            (name != nullptr && *name != '\0' ? in_quotes(name) : "(DISPLAY is not set)"));
    }
    // Both handlers are process-wide and replace any set before.
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(on_connection_lost);
    return display;
}

std::expected<XcbScreen, std::string> connect_screen(const std::string& display_name,
                                                     std::string_view purpose) {
    const std::string shown = display_name.empty() ? "$DISPLAY" : display_name;
    int screen_number = 0;
    // xcb_connect returns a connection even on failure, and that connection still has to be
    // disconnected; errors show only through xcb_connection_has_error.
    xcb_connection_t* connection =
        xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return std::unexpected("cannot reach the X display " + shown + " " + std::string(purpose));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the screen named in the display string. rem reaching 0 means the display has fewer
    // screens than that.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return std::unexpected("the X display " + shown + " has no screen " +
                               std::to_string(screen_number));
    }
    return XcbScreen{connection, screens.data};
}

std::expected<ServerWatch, std::string> ServerWatch::open() {
    // A connection apart from Xlib's, so draining its events never takes events meant for the
    // display.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        const char* name = std::getenv("DISPLAY");
        return std::unexpected(
            std::string("cannot open the X display ") +
            (name != nullptr && *name != '\0' ? in_quotes(name) : "(DISPLAY is not set)"));
    }
    return ServerWatch(connection);
}

ServerWatch::ServerWatch(ServerWatch&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

ServerWatch::~ServerWatch() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

int ServerWatch::fd() const {
    return xcb_get_file_descriptor(connection_);
}

bool ServerWatch::lost() {
    // Nothing is asked for, so only events every client gets arrive.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        std::free(event);
    }
    return xcb_connection_has_error(connection_) != 0;
}

// NextRequest is the serial the next request will get, so errors from earlier requests are not
// counted.
ErrorTrap::ErrorTrap(Display* display) : display_(display), first_serial_(NextRequest(display)) {}

bool ErrorTrap::failed() {
    // The round trip makes sure errors for every earlier request have reached record_error before
    // the comparison.
    XSync(display_, False);
    return g_last_error_serial.load() >= first_serial_;
}

bool is_xwayland_output_name(std::string_view name) {
    constexpr std::string_view prefix = "XWAYLAND";
    // For example, "XWAYLAND0" matches, while "XWAYLAND" and "XWAYLAND-1" do not.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return false;
    }
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

bool is_xwayland(Display* display) {
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (XQueryExtension(display, "XWAYLAND", &opcode, &event, &error)) {
        return true;
    }
    // Without RandR there are no output names to check, so the server is taken as not XWayland.
    if (!XRRQueryExtension(display, &event, &error)) {
        return false;
    }
    ErrorTrap trap(display);
    const CHandle<XRRScreenResources, XRRFreeScreenResources> resources(
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
    if (trap.failed() || !resources) {
        return false;
    }
    for (int i = 0; i < resources->noutput; ++i) {
        const CHandle<XRROutputInfo, XRRFreeOutputInfo> output(
            XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
        // The output name is not null-terminated, so its length comes from nameLen.
        if (output && is_xwayland_output_name(std::string_view(output->name, output->nameLen))) {
            return true;
        }
    }
    return false;
}

std::optional<Fault> refuse_on_xwayland(Display* display, std::string_view purpose) {
    if (!is_xwayland(display)) {
        return std::nullopt;
    }
    // purpose is appended directly, so it carries its own leading space.
    return Fault{std::string(kScreenNeedsX11Session),
                 "the X server " + in_quotes(DisplayString(display)) +
                     " is XWayland, which has no picture of the screen" + std::string(purpose)};
}

std::optional<WindowGeometry> window_geometry(Display* display, Window window) {
    XWindowAttributes attributes{};
    ErrorTrap trap(display);
    if (XGetWindowAttributes(display, window, &attributes) == 0 || trap.failed()) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    // The return value is ignored. An error here is caught by the same trap, whose first serial
    // comes before both calls.
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
    if (trap.failed()) {
        return std::nullopt;
    }
    // The position is the window's origin in root coordinates; width and height are the window
    // attributes' size.
    return WindowGeometry{x, y, attributes.width, attributes.height,
                          attributes.map_state == IsViewable};
}

std::vector<WindowInfo> list_windows(Display* display) {
    std::vector<WindowInfo> windows;
    for (const Window window : stacking_order_topmost_first(display)) {
        if (!is_recordable(display, window)) {
            continue;
        }
        const auto geometry = window_geometry(display, window);
        // A window that goes away between the filter and this read is skipped.
        if (!geometry) {
            continue;
        }
        windows.push_back({window, single_line(window_app(display, window), true),
                           single_line(window_title(display, window), false), geometry->width,
                           geometry->height});
    }
    return windows;
}

// Carriage returns and line feeds become spaces; colons are removed only when drop_colons is set,
// as for application names.
std::string single_line(const std::string& text, bool drop_colons) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (!(drop_colons && c == ':')) {
            out += c;
        }
    }
    return out;
}

} // namespace mavu::x11
