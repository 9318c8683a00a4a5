// The pointer and the cursor images of the X11 desktop port. They are read on a connection of
// their own, guarded by a mutex, so the cursor sampler's thread never shares the shell's
// connection and any thread may call in.
//
// The sampler asks about 60 times a second, and mostly nothing has changed. Asking the server
// each time costs two round trips, and each wakes the server and blocks the sampler; so the
// server is asked to tell: the cursor's image is read only after it reports a new cursor
// (XFixes cursor notification), and the pointer is taken from its reports of pointer input (a
// RECORD context on the pointer's motion and button events, which carry the position and the
// buttons and also see warps, unlike XInput's raw events); it is queried only when a report
// does not make it plain. A sample with nothing reported is one non-blocking look at the two
// connections; while the pointer rests, the pause before a sample watches the connections
// instead of sleeping blind, and a sample after a pause in which nothing came needs no look.
// The server writes a report before it answers whichever request made the change, so a sample
// taken after a change has returned sees it, as a query would.
#include "c_handle.h"
#include "platform.h"
#include "platform/x11_platform.h"
#include "x11_monitors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/poll.h>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

using DisplayPtr = CHandle<Display, XCloseDisplay>;

// Guards the lazy creation of the cursor part, which any thread may trigger (the cursor
// sampler, or the task that starts a recording); held only while the part is made.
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
        CHandle<XcursorImage, XcursorImageDestroy> image(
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
    DisplayPtr display;
    ::Window root = 0;
    bool has_xfixes = false;
    int xfixes_event_base = 0;
    int randr_event_base = 0;
    // Global coordinates start at the main monitor's top-left corner. Its position is read
    // again when the server reports a change of the screen layout: RandR's notifications, and
    // the root window's configure notification, the only one that user-defined monitors send.
    bool layout_changed = true;
    double origin_x = 0, origin_y = 0;

    // The pointer as last read or reported, in root coordinates, and whether input has been
    // reported since that the reports did not make plain. Without a RECORD context every sample
    // reads it.
    DisplayPtr record_display; // the context's data connection
    XRecordContext record_context = 0;
    bool pointer_known = false;
    bool pointer_input = false;
    int root_x = 0, root_y = 0;
    unsigned button_mask = 0;

    // The current cursor's image as last read (its standard form when it is one), and whether a
    // new cursor has been reported since.
    bool cursor_watched = false;
    bool cursor_changed = true;
    std::shared_ptr<const std::vector<std::uint8_t>> current_image;
    // Set when pointer_state() has just read the reports: the image read next, in the same
    // sample, takes them as they are instead of looking again.
    bool reports_fresh = false;
    // Whether the last look found anything reported: while reports come, the pointer moves,
    // and the pause before the next sample is a plain sleep.
    bool reports_came = true;
    // The thread whose pause just ended with the connections silent to its very end: its next
    // pointer_state() has nothing to read. Another thread's call (the next recording's
    // sampler) is not the sample after that pause. No thread's id while there is none.
    std::thread::id quiet_pause_of;
    // Watches both connections during a pause; -1 until the first pause that needs it.
    int pause_watch = -1;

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

        int error_base = 0;
        if (XFixesQueryExtension(d, &xfixes_event_base, &error_base)) {
            int major = 0, minor = 0;
            has_xfixes = XFixesQueryVersion(d, &major, &minor) && major >= 1;
        }
        if (has_xfixes) {
            XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
            cursor_watched = true;
        }
        if (XRRQueryExtension(d, &randr_event_base, &error_base)) {
            int major = 0, minor = 0;
            const bool has_monitors =
                XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
            if (has_monitors) {
                XRRSelectInput(d, root,
                               RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                   RROutputChangeNotifyMask);
                XSelectInput(d, root, StructureNotifyMask);
            }
        }
        watch_pointer();
    }

    ~Cursor() {
        if (pause_watch >= 0) ::close(pause_watch);
        if (record_context != 0) {
            XRecordDisableContext(display.get(), record_context);
            XRecordFreeContext(display.get(), record_context);
            XSync(display.get(), False);
        }
    }

    // Pointer motion, presses and releases of every client's devices (warps included) are
    // reported on a second connection, which carries nothing else.
    void watch_pointer() {
        Display* d = display.get();
        int major = 0, minor = 0;
        if (!XRecordQueryVersion(d, &major, &minor)) return;
        CHandle<XRecordRange, XFree> range(XRecordAllocRange());
        if (!range) return;
        range->device_events.first = ButtonPress;
        range->device_events.last = MotionNotify;
        XRecordClientSpec clients = XRecordAllClients;
        XRecordRange* ranges[] = {range.get()};
        record_context = XRecordCreateContext(d, 0, &clients, 1, ranges, 1);
        if (record_context == 0) return;
        record_display.reset(XOpenDisplay(DisplayString(d)));
        XSync(d, False);
        if (!record_display ||
            !XRecordEnableContextAsync(record_display.get(), record_context, &Cursor::on_record,
                                       reinterpret_cast<XPointer>(this))) {
            XRecordFreeContext(d, record_context);
            record_context = 0;
            record_display.reset();
        }
    }

    // The reports carry the pointer's position and buttons after each event, so most samples
    // need no query of their own; anything the report does not make plain is read again.
    static void on_record(XPointer self, XRecordInterceptData* data) {
        auto* cursor = reinterpret_cast<Cursor*>(self);
        if (data->category == XRecordFromServer) cursor->take_pointer_event(*data);
        XRecordFreeData(data);
    }

    void take_pointer_event(const XRecordInterceptData& data) {
        if (data.client_swapped || data.data == nullptr || data.data_len * 4 < sizeof(xEvent)) {
            pointer_input = true;
            return;
        }
        xEvent event{};
        std::memcpy(&event, data.data, sizeof event);
        const int type = event.u.u.type & 0x7f;
        // Device events are reported before they reach a window: no root is filled in yet.
        const ::Window event_root = event.u.keyButtonPointer.root;
        if (type < ButtonPress || type > MotionNotify || (event_root != 0 && event_root != root)) {
            pointer_input = true;
            return;
        }
        // The state is the one before the event: a press or release changes it after.
        unsigned mask = event.u.keyButtonPointer.state;
        const unsigned button = event.u.u.detail;
        if (type != MotionNotify && button >= 1 && button <= 5) {
            const unsigned bit = Button1Mask << (button - 1);
            mask = type == ButtonPress ? (mask | bit) : (mask & ~bit);
        }
        root_x = event.u.keyButtonPointer.rootX;
        root_y = event.u.keyButtonPointer.rootY;
        button_mask = mask;
        pointer_known = true;
    }

    // Takes in what the server has reported, without waiting. Called with the mutex held.
    void read_reports() {
        Display* d = display.get();
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {-1, POLLIN, 0}};
        if (record_display) fds[1].fd = ConnectionNumber(record_display.get());
        bool queued = XEventsQueued(d, QueuedAlready) > 0;
        reports_came = false;
        if (::poll(fds, record_display ? 2 : 1, 0) <= 0 && !queued) return;
        reports_came = true;
        if (queued || fds[0].revents != 0) {
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (has_xfixes && event.type == xfixes_event_base + XFixesCursorNotify) {
                    cursor_changed = true;
                } else {
                    XRRUpdateConfiguration(&event);
                    layout_changed = true;
                }
            }
        }
        if (record_display && fds[1].revents != 0) {
            if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
                // The reports are gone: read the pointer every time from now on.
                record_display.reset();
                record_context = 0;
                pointer_known = false;
            } else {
                XRecordProcessReplies(record_display.get());
            }
        }
    }

    // The descriptor that watches both connections for a pause, or -1 when a pause cannot be
    // watched (no reports of pointer input, events already read and waiting in Xlib's queue).
    // Called with the mutex held.
    int watch_for_pause() {
        if (!display || !record_display || XEventsQueued(display.get(), QueuedAlready) > 0) {
            return -1;
        }
        if (pause_watch < 0) {
            const int watch = ::epoll_create1(EPOLL_CLOEXEC);
            if (watch < 0) return -1;
            epoll_event readable{};
            readable.events = EPOLLIN;
            if (::epoll_ctl(watch, EPOLL_CTL_ADD, ConnectionNumber(display.get()), &readable) <
                    0 ||
                ::epoll_ctl(watch, EPOLL_CTL_ADD, ConnectionNumber(record_display.get()),
                            &readable) < 0) {
                ::close(watch);
                return -1;
            }
            pause_watch = watch;
        }
        return pause_watch;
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

    // The current cursor's image from the server, in its standard form when it is one. Called
    // with the mutex held.
    std::optional<std::vector<std::uint8_t>> read_current_image() {
        CHandle<XFixesCursorImage, XFree> image(XFixesGetCursorImage(display.get()));
        if (!image || !image->pixels) return std::nullopt;
        auto bytes = image_bytes(image->width, image->height, image->pixels);
        if (auto which = recognise(image->width, image->height, bytes)) {
            if (const auto& standard = default_image(*which)) return standard;
        }
        return bytes;
    }

    // Called with the mutex held; true when the origin was read again.
    bool update_origin() {
        if (!layout_changed) return false;
        layout_changed = false;
        const x11_monitors::Monitor main = x11_monitors::list(display.get()).front();
        origin_x = main.x;
        origin_y = main.y;
        return true;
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
    if (std::exchange(c.quiet_pause_of, {}) != std::this_thread::get_id()) c.read_reports();
    c.reports_fresh = true;
    // The pointer is read again with the origin, should the server move it without input (a
    // screen that shrinks under it).
    bool origin_read = c.update_origin();
    if (!c.pointer_known || c.pointer_input || !c.record_display || origin_read) {
        ::Window root_return = 0, child = 0;
        int win_x = 0, win_y = 0;
        if (!XQueryPointer(c.display.get(), c.root, &root_return, &child, &c.root_x, &c.root_y,
                           &win_x, &win_y, &c.button_mask)) {
            c.pointer_known = false;
            return std::nullopt;
        }
        c.pointer_known = true;
        c.pointer_input = false;
    }
    return PointerState{c.root_x - c.origin_x, c.root_y - c.origin_y,
                        (c.button_mask & Button1Mask) != 0};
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
std::shared_ptr<const std::vector<std::uint8_t>> X11Platform::current_cursor_image() {
    Cursor& c = cursor();
    std::lock_guard guard(c.mutex);
    if (!c.display || !c.has_xfixes) return nullptr;
    if (!std::exchange(c.reports_fresh, false)) c.read_reports();
    if (c.cursor_changed || !c.cursor_watched) {
        auto image = c.read_current_image();
        c.current_image =
            image ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*image)) : nullptr;
        c.cursor_changed = false;
    }
    return c.current_image;
}

// While reports come the pointer is moving and the next sample looks anyway: a plain sleep.
// Otherwise the pause waits on the connections; when it ends with nothing come, the next sample
// skips its look (a report in the microseconds between the pause's end and the sample waits
// for the sample after). Whatever comes during the pause, the pause lasts its full period.
void X11Platform::wait_between_samples(std::chrono::milliseconds period) {
    Cursor& c = cursor();
    const auto end = std::chrono::steady_clock::now() + period;
    int watch = -1;
    {
        std::lock_guard guard(c.mutex);
        c.quiet_pause_of = {};
        if (!c.reports_came) watch = c.watch_for_pause();
    }
    if (watch >= 0) {
        epoll_event event{};
        const int ready = ::epoll_wait(watch, &event, 1, static_cast<int>(period.count()));
        if (ready == 0) {
            std::lock_guard guard(c.mutex);
            // Another caller may have read events into Xlib's queue during the pause.
            if (XEventsQueued(c.display.get(), QueuedAlready) == 0) {
                c.quiet_pause_of = std::this_thread::get_id();
            }
            return;
        }
    }
    std::this_thread::sleep_until(end);
}
