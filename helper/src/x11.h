#pragma once

#include "c_handle.h"
#include "monitor.h"
#include "output.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;
struct xcb_screen_t;

namespace mavu::x11 {

using DisplayPtr = CHandle<Display, XCloseDisplay>;
template <class T> using XPtr = CHandle<T, XFree>;

// Opens $DISPLAY. Xlib's default error handler would end the process on the first protocol
// error (a window that vanished while we looked at it); ours records it instead.
std::expected<DisplayPtr, std::string> open_display();

// A connection of its own (XCB, which reports a lost server instead of ending the process) to
// the display named, or $DISPLAY when the name is empty, with the screen the name gives. The
// caller disconnects. The message of a failure ends with `purpose` ("to grab the screen").
struct XcbScreen {
    ::xcb_connection_t* connection;
    const ::xcb_screen_t* screen;
};
std::expected<XcbScreen, std::string> connect_screen(const std::string& display_name,
                                                     std::string_view purpose);

// A connection of its own to the X server, only to notice when the server goes away (the end
// of a session, a crash): Xlib would end the process on a broken connection, XCB only reports
// it.
class ServerWatch {
public:
    static std::expected<ServerWatch, std::string> open();
    ServerWatch(ServerWatch&& other) noexcept;
    ServerWatch& operator=(ServerWatch&&) = delete;
    ~ServerWatch();

    int fd() const;
    // Takes what the server sent; true once the connection has broken.
    bool lost();

private:
    explicit ServerWatch(::xcb_connection_t* connection) : connection_(connection) {}
    ::xcb_connection_t* connection_;
};

// Counts protocol errors raised while it is alive; `failed()` syncs first.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap() = default;
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    bool failed();

private:
    Display* display_;
    unsigned long first_serial_;
};

// What the user is told when the screen cannot be recorded because the session is Wayland's.
inline constexpr std::string_view kScreenNeedsX11Session =
    "Recording the screen or an area needs an X11 session; windows of X11 programs can still be "
    "recorded";

// True for the names XWayland gives its RandR outputs: "XWAYLAND" and a number.
bool is_xwayland_output_name(std::string_view name);

// True when the X server is XWayland, a Wayland compositor's server for X11 programs: it has
// the XWAYLAND extension (newer servers), or its RandR outputs bear XWayland's names (older
// ones, Debian 12's among them, have no such extension). Its root window holds no picture of
// the Wayland desktop, only the windows of X11 programs have pictures of their own. A server
// run on its own with a root window of its own (Xwayland without -rootless) looks the same and
// counts too.
bool is_xwayland(Display* display);

// The fault of a screen or area asked of an XWayland server (the detail ends with `purpose`,
// e.g. " to pick from"); nothing on a server that has a picture of the screen.
std::optional<Fault> refuse_on_xwayland(Display* display, std::string_view purpose = "");

using mavu::Monitor;

struct WindowInfo {
    Window id = 0;
    std::string app;
    std::string title;
    int width = 0;
    int height = 0;
};

// Visible top-level windows, topmost first: the window manager's stacking list where there is
// one, else the server's own stacking of the root's children.
std::vector<WindowInfo> list_windows(Display* display);

struct WindowGeometry {
    int x = 0; // of the top-left corner on the root window
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};
std::optional<WindowGeometry> window_geometry(Display* display, Window window);

// Replaces line breaks with blanks (and, for application names, drops colons) so a name fits
// on one colon-separated line.
std::string single_line(const std::string& text, bool drop_colons);

} // namespace mavu::x11
