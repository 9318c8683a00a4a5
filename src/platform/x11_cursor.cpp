// The pointer and the cursor images of the X11 desktop port. They are read on a connection of
// their own, guarded by a mutex, so the cursor sampler's thread never shares the shell's
// connection and any thread may call in.
#include "platform/x11_platform.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
struct MonitorsFree {
    void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct CursorImageFree {
    void operator()(XFixesCursorImage* i) const { XFree(i); }
};
struct XcursorImageFree {
    void operator()(XcursorImage* i) const { XcursorImageDestroy(i); }
};

constexpr auto MONITOR_RECHECK_INTERVAL = std::chrono::seconds(1);

// Guards the lazy creation of the cursor part, which any thread may trigger.
std::mutex CURSOR_PART_CREATION;

// Theme names of each standard cursor: the X cursor font's name first, then the names that
// newer themes use; the first one the theme has is taken.
std::span<const char* const> theme_names(StandardCursor c) {
    static constexpr const char* arrow[] = {"left_ptr", "default", "arrow"};
    static constexpr const char* ibeam[] = {"xterm", "text"};
    static constexpr const char* hand[] = {"hand2", "pointer"};
    static constexpr const char* crosshair[] = {"crosshair", "cross"};
    static constexpr const char* open_hand[] = {"openhand", "grab"};
    static constexpr const char* closed_hand[] = {"closedhand", "grabbing"};
    static constexpr const char* left[] = {"left_side", "w-resize"};
    static constexpr const char* right[] = {"right_side", "e-resize"};
    static constexpr const char* up[] = {"top_side", "n-resize"};
    static constexpr const char* down[] = {"bottom_side", "s-resize"};
    static constexpr const char* left_right[] = {"sb_h_double_arrow", "ew-resize"};
    static constexpr const char* up_down[] = {"sb_v_double_arrow", "ns-resize"};
    static constexpr const char* not_allowed[] = {"crossed_circle", "not-allowed"};
    static constexpr const char* context_menu[] = {"context-menu"};
    switch (c) {
    case StandardCursor::Arrow:
        return arrow;
    case StandardCursor::IBeam:
        return ibeam;
    case StandardCursor::PointingHand:
        return hand;
    case StandardCursor::Crosshair:
        return crosshair;
    case StandardCursor::OpenHand:
        return open_hand;
    case StandardCursor::ClosedHand:
        return closed_hand;
    case StandardCursor::ResizeLeft:
        return left;
    case StandardCursor::ResizeRight:
        return right;
    case StandardCursor::ResizeUp:
        return up;
    case StandardCursor::ResizeDown:
        return down;
    case StandardCursor::ResizeLeftRight:
        return left_right;
    case StandardCursor::ResizeUpDown:
        return up_down;
    case StandardCursor::OperationNotAllowed:
        return not_allowed;
    case StandardCursor::ContextualMenu:
        return context_menu;
    }
    return {};
}

// The one byte form of a cursor image, so that a theme image and the server's current cursor
// compare equal exactly when they look the same: width, height, then each pixel as 32-bit
// premultiplied ARGB, all little-endian. XFixes hands pixels out as unsigned long; they are
// narrowed here.
template <class Pixel>
std::vector<std::uint8_t> image_bytes(unsigned width, unsigned height, const Pixel* pixels) {
    std::vector<std::uint8_t> out;
    std::size_t count = std::size_t{width} * height;
    out.reserve(8 + 4 * count);
    auto put = [&out](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(std::uint8_t(v >> shift));
    };
    put(width);
    put(height);
    for (std::size_t i = 0; i < count; ++i)
        put(static_cast<std::uint32_t>(pixels[i]));
    return out;
}

constexpr std::array<StandardCursor, 14> STANDARD_CURSORS{
    StandardCursor::Arrow,
    StandardCursor::IBeam,
    StandardCursor::PointingHand,
    StandardCursor::Crosshair,
    StandardCursor::OpenHand,
    StandardCursor::ClosedHand,
    StandardCursor::ResizeLeft,
    StandardCursor::ResizeRight,
    StandardCursor::ResizeUp,
    StandardCursor::ResizeDown,
    StandardCursor::ResizeLeftRight,
    StandardCursor::ResizeUpDown,
    StandardCursor::OperationNotAllowed,
    StandardCursor::ContextualMenu,
};

struct ThemeImage {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
};

// The theme's image of a standard cursor at a nominal size; Xcursor picks the size the theme
// has nearest to it.
std::optional<ThemeImage> load_theme_image(Display* d, StandardCursor which, int size) {
    const char* theme = XcursorGetTheme(d);
    for (const char* name : theme_names(which)) {
        std::unique_ptr<XcursorImage, XcursorImageFree> image(
            XcursorLibraryLoadImage(name, theme, size));
        if (image)
            return ThemeImage{image->width, image->height,
                              image_bytes(image->width, image->height, image->pixels)};
    }
    return std::nullopt;
}

} // namespace

struct X11Platform::Cursor {
    std::mutex mutex;
    std::unique_ptr<Display, DisplayCloser> display;
    ::Window root = 0;
    bool has_xfixes = false;
    bool has_monitors = false;
    int randr_event_base = 0;
    // Global coordinates start at the main monitor's top-left corner (the primary, else the one
    // at the root's corner, else the first listed, as for the displays). Its position is read
    // again when the server reports a change of the screen layout, and at least once a second
    // besides, since user-defined monitors change without any notification.
    bool layout_changed = true;
    std::chrono::steady_clock::time_point origin_read_at;
    double origin_x = 0, origin_y = 0;

    // Toolkits draw the cursor at the size their own settings ask for (XSETTINGS, Xcursor.size,
    // scaling), not necessarily at ours. The standard images are therefore kept per drawn size
    // (width, height), loaded the first time a cursor of that size shows, in comparison order.
    using SizeKey = std::pair<unsigned, unsigned>;
    std::map<SizeKey, std::vector<std::pair<StandardCursor, std::vector<std::uint8_t>>>> by_size;
    // The standard images at our own size: the form standard_cursor_image() hands out.
    std::map<StandardCursor, std::optional<std::vector<std::uint8_t>>> at_default_size;

    Cursor() {
        display.reset(XOpenDisplay(nullptr));
        if (!display) return;
        Display* d = display.get();
        root = DefaultRootWindow(d);

        int event_base = 0, error_base = 0;
        if (XFixesQueryExtension(d, &event_base, &error_base)) {
            int major = 0, minor = 0;
            has_xfixes = XFixesQueryVersion(d, &major, &minor) && major >= 1;
        }
        if (XRRQueryExtension(d, &randr_event_base, &error_base)) {
            int major = 0, minor = 0;
            has_monitors =
                XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
            if (has_monitors)
                XRRSelectInput(d, root,
                               RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                   RROutputChangeNotifyMask);
        }
    }

    // Called with the mutex held.
    const std::optional<std::vector<std::uint8_t>>& default_image(StandardCursor which) {
        auto it = at_default_size.find(which);
        if (it == at_default_size.end()) {
            auto image =
                load_theme_image(display.get(), which, XcursorGetDefaultSize(display.get()));
            it = at_default_size
                     .emplace(which, image ? std::optional(std::move(image->bytes)) : std::nullopt)
                     .first;
        }
        return it->second;
    }

    // Which standard cursor an image shows, whatever size it is drawn at: the theme's standard
    // images of exactly that width and height are compared byte for byte. Called with the
    // mutex held.
    std::optional<StandardCursor> recognise(unsigned width, unsigned height,
                                            const std::vector<std::uint8_t>& bytes) {
        auto [it, added] = by_size.try_emplace(SizeKey{width, height});
        if (added) {
            // Xcursor loads the nominal size nearest to the one asked for; themes mostly draw
            // a cursor of nominal size N as N x N pixels, else ours may be the one.
            std::vector<int> sizes{static_cast<int>(std::max(width, height)),
                                   static_cast<int>(std::min(width, height)),
                                   XcursorGetDefaultSize(display.get())};
            for (StandardCursor which : STANDARD_CURSORS) {
                for (int size : sizes) {
                    auto image = load_theme_image(display.get(), which, size);
                    if (image && image->width == width && image->height == height) {
                        it->second.emplace_back(which, std::move(image->bytes));
                        break;
                    }
                }
            }
        }
        for (const auto& [which, standard] : it->second)
            if (standard == bytes) return which;
        return std::nullopt;
    }

    // Called with the mutex held.
    void update_origin() {
        Display* d = display.get();
        // Only layout notifications arrive on this connection; any of them means a re-read.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            XRRUpdateConfiguration(&event);
            layout_changed = true;
        }
        auto now = std::chrono::steady_clock::now();
        if (!layout_changed && now - origin_read_at < MONITOR_RECHECK_INTERVAL) return;
        layout_changed = false;
        origin_read_at = now;
        origin_x = origin_y = 0;
        if (!has_monitors) return;
        int count = 0;
        std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors(
            XRRGetMonitors(d, root, True, &count));
        if (!monitors) return;
        std::span<const XRRMonitorInfo> list(monitors.get(), static_cast<std::size_t>(count));
        const XRRMonitorInfo* primary = nullptr;
        for (const auto& m : list)
            if (m.primary && !primary) primary = &m;
        for (const auto& m : list)
            if (m.x == 0 && m.y == 0 && !primary) primary = &m;
        if (!primary && !list.empty()) primary = &list.front();
        if (primary) {
            origin_x = primary->x;
            origin_y = primary->y;
        }
    }
};

void X11Platform::CursorDeleter::operator()(Cursor* c) const {
    delete c;
}

X11Platform::Cursor& X11Platform::cursor() {
    std::lock_guard guard(CURSOR_PART_CREATION);
    if (!cursor_) cursor_.reset(new Cursor());
    return *cursor_;
}

std::optional<PointerState> X11Platform::pointer_state() {
    Cursor& c = cursor();
    std::lock_guard guard(c.mutex);
    if (!c.display) return std::nullopt;
    c.update_origin();
    ::Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c.display.get(), c.root, &root_return, &child, &root_x, &root_y, &win_x,
                       &win_y, &mask))
        return std::nullopt;
    return PointerState{root_x - c.origin_x, root_y - c.origin_y, (mask & Button1Mask) != 0};
}

// At the size Xcursor picks for the program's own windows.
std::optional<std::vector<std::uint8_t>> X11Platform::standard_cursor_image(StandardCursor which) {
    Cursor& c = cursor();
    std::lock_guard guard(c.mutex);
    if (!c.display) return std::nullopt;
    return c.default_image(which);
}

// A standard cursor comes back as its image at the size of standard_cursor_image(), whatever
// size it is drawn at, so the two compare equal; any other cursor as it is.
std::optional<std::vector<std::uint8_t>> X11Platform::current_cursor_image() {
    Cursor& c = cursor();
    std::lock_guard guard(c.mutex);
    if (!c.display || !c.has_xfixes) return std::nullopt;
    std::unique_ptr<XFixesCursorImage, CursorImageFree> image(
        XFixesGetCursorImage(c.display.get()));
    if (!image || !image->pixels) return std::nullopt;
    auto bytes = image_bytes(image->width, image->height, image->pixels);
    if (auto which = c.recognise(image->width, image->height, bytes)) {
        if (const auto& standard = c.default_image(*which)) return *standard;
    }
    return bytes;
}
