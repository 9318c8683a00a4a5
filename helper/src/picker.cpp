/*
 * Lets the user drag out a rectangle on one monitor, drawn over a frozen, darkened picture of that
 * monitor. run_picker installs stop signals, opens the X connection and chooses the monitor. It
 * then calls Picker's prepare_still, show and run in that order: the still must be in the pixmaps
 * before show draws, and input is grabbed only once the window is shown. Picker keeps three
 * monitor-sized pixmaps: the still as captured, a darkened copy, and a back buffer. Each redraw
 * composes the back buffer and copies it to the window, and the event handler ends the loop with a
 * rectangle or a cancel.
 */
#include "picker.h"

#include "c_handle.h"
#include "options.h"
#include "output.h"
#include "signals.h"
#include "x11.h"
#include "x11_monitors.h"

#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/poll.h>
#include <thread>

namespace mavu {
namespace {

// An X resource that is freed with its display still open.
template <class T, int (*Free)(Display*, T)> class Owned {
public:
    Owned(Display* display, T value) : display_(display), value_(value) {}
    // A zero handle means nothing was created, so nothing is freed. The display must stay open
    // until every Owned is destroyed.
    ~Owned() {
        if (value_) {
            Free(display_, value_);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T get() const { return value_; }

private:
    Display* display_;
    T value_;
};
using OwnedPixmap = Owned<Pixmap, XFreePixmap>;
using OwnedWindow = Owned<Window, XDestroyWindow>;
using OwnedGC = Owned<GC, XFreeGC>;
using OwnedCursor = Owned<Cursor, XFreeCursor>;

// XDestroyImage is a macro.
void destroy_image(XImage* image) {
    XDestroyImage(image);
}
using ImagePtr = CHandle<XImage, destroy_image>;

// Halves every colour channel: ((p & m) >> 1) & m works for any contiguous mask.
void darken(XImage& image) {
    // Example with masks 0xFF0000, 0x00FF00 and 0x0000FF: pixel 0xFF8041 becomes 0x7F4020. The
    // second & mask drops the bit that slid down into the next channel; red's low bit would
    // otherwise land in green's top bit.
    const unsigned long masks[3] = {image.red_mask, image.green_mask, image.blue_mask};
    auto halve = [&](unsigned long pixel) {
        unsigned long out = 0;
        for (unsigned long mask : masks) {
            out |= ((pixel & mask) >> 1) & mask;
        }
        return out;
    };
    // 32-bit pixels are rewritten as words row by row. Other depths go through XGetPixel and
    // XPutPixel, which handle the pixel layout.
    if (image.bits_per_pixel == 32) {
        for (int y = 0; y < image.height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(
                image.data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_line);
            for (int x = 0; x < image.width; ++x) {
                row[x] = static_cast<std::uint32_t>(halve(row[x]));
            }
        }
        return;
    }
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            XPutPixel(&image, x, y, halve(XGetPixel(&image, x, y)));
        }
    }
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Accepts the corners in any order. Example: (10,20) and (4,30) give x 4, y 20, width 6, height
// 10.
Rect spanned(int ax, int ay, int bx, int by) {
    return {std::min(ax, bx), std::min(ay, by), std::abs(bx - ax), std::abs(by - ay)};
}

// Tries for about one second: 100 attempts, 10 ms apart.
bool grab_input(Display* display, Window window, Cursor cursor) {
    // Another client (a menu, the window manager) may hold a grab for a moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int pointer = XGrabPointer(display, window, False,
                                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                         GrabModeAsync, GrabModeAsync, window, cursor, CurrentTime);
        if (pointer == GrabSuccess) {
            if (XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                GrabSuccess) {
                return true;
            }
            // Without the keyboard the pointer grab is released, so a failed attempt holds
            // nothing.
            XUngrabPointer(display, CurrentTime);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Picker {
public:
    // Members are initialised in declaration order, so monitor_ is set before width() and height()
    // are used, and cursor_ exists before create_window reads it. Destruction runs in reverse, so
    // the window goes before the cursor, GC and pixmaps.
    Picker(Display* display, const x11::Monitor& monitor)
        : display_(display), monitor_(monitor), screen_(DefaultScreen(display)),
          root_(DefaultRootWindow(display)), depth_(DefaultDepth(display, screen_)),
          bright_(display, XCreatePixmap(display, root_, width(), height(), depth_)),
          dark_(display, XCreatePixmap(display, root_, width(), height(), depth_)),
          back_(display, XCreatePixmap(display, root_, width(), height(), depth_)),
          gc_(display, XCreateGC(display, root_, 0, nullptr)),
          cursor_(display, XCreateFontCursor(display, XC_crosshair)),
          window_(display, create_window()) {}

    // The image is put into bright_ before darken changes it in place, then put again into dark_.
    // It returns false when the screen region cannot be read.
    bool prepare_still() {
        ImagePtr still(XGetImage(display_, root_, monitor_.x, monitor_.y, width(), height(),
                                 AllPlanes, ZPixmap));
        if (!still) {
            return false;
        }
        XPutImage(display_, bright_.get(), gc_.get(), still.get(), 0, 0, 0, 0, width(), height());
        darken(*still);
        XPutImage(display_, dark_.get(), gc_.get(), still.get(), 0, 0, 0, 0, width(), height());
        return true;
    }

    // Drawing waits for MapNotify or Expose, since drawing to a window that is not yet shown is
    // lost. It returns the result of grab_input.
    bool show() {
        XMapRaised(display_, window_.get());
        XEvent event;
        XWindowEvent(display_, window_.get(), StructureNotifyMask | ExposureMask, &event);
        while (event.type != MapNotify && event.type != Expose) {
            XWindowEvent(display_, window_.get(), StructureNotifyMask | ExposureMask, &event);
        }
        redraw();
        return grab_input(display_, window_.get(), cursor_.get());
    }

    // Runs until a drag ends or the picker is cancelled.
    std::optional<Rect> run(const StopSignals& signals) {
        // Events Xlib has already read off the socket are drained first, because poll reports only
        // new bytes on the connection. poll then waits with no timeout on the X connection and the
        // signal fd. EINTR simply loops, and a stop signal or a hung-up connection cancels.
        while (true) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (auto outcome = handle(event)) {
                    return *outcome;
                }
            }
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if ((fds[1].revents & POLLIN) != 0 && signals.take()) {
                return std::nullopt;
            }
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                return std::nullopt;
            }
        }
    }

private:
    int width() const { return monitor_.width; }
    int height() const { return monitor_.height; }

    // override_redirect keeps the window manager from placing or decorating the window. With no
    // background the server paints nothing over it before redraw.
    Window create_window() {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixmap = None;
        attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask |
                                ButtonReleaseMask | PointerMotionMask | KeyPressMask;
        attributes.cursor = cursor_.get();
        const Window window = XCreateWindow(
            display_, root_, monitor_.x, monitor_.y, static_cast<unsigned>(width()),
            static_cast<unsigned>(height()), 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixmap | CWEventMask | CWCursor, &attributes);
        XStoreName(display_, window, "Select an area");
        XClassHint hint{const_cast<char*>("mavu-capture"), const_cast<char*>("mavu-capture")};
        XSetClassHint(display_, window, &hint);
        return window;
    }

    // An outcome ends the picker: a rectangle, or nothing for a cancel.
    std::optional<std::optional<Rect>> handle(XEvent& event) {
        // The outer nullopt means keep going, and an empty inner value means cancel. Expose
        // redraws only on the last of a batch (count 0).
        switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) {
                redraw();
            }
            break;
        case KeyPress:
            if (XLookupKeysym(&event.xkey, 0) == XK_Escape) {
                return std::optional<Rect>{};
            }
            break;
        case ButtonPress:
            if (event.xbutton.button == Button3) {
                return std::optional<Rect>{};
            }
            if (event.xbutton.button == Button1) {
                dragging_ = true;
                anchor_x_ = current_x_ = clamp_x(event.xbutton.x);
                anchor_y_ = current_y_ = clamp_y(event.xbutton.y);
                redraw();
            }
            break;
        // Queued motion events are folded into the newest one before a single redraw.
        case MotionNotify: {
            // Only the latest position matters.
            while (XCheckTypedWindowEvent(display_, window_.get(), MotionNotify, &event)) {
            }
            if (dragging_) {
                current_x_ = clamp_x(event.xmotion.x);
                current_y_ = clamp_y(event.xmotion.y);
                redraw();
            }
            break;
        }
        case ButtonRelease:
            if (event.xbutton.button == Button1 && dragging_) {
                dragging_ = false;
                const Rect area = spanned(anchor_x_, anchor_y_, clamp_x(event.xbutton.x),
                                          clamp_y(event.xbutton.y));
                // Example: a press and release at the same point spans width 0, so the drag is
                // discarded and the picker keeps waiting.
                if (area.width > 0 && area.height > 0) {
                    return std::optional<Rect>{area};
                }
                redraw(); // a click without a drag selects nothing; try again
            }
            break;
        default:
            break;
        }
        return std::nullopt;
    }

    // The range includes width and height themselves, so a drag from 0 to the far edge covers the
    // whole monitor.
    int clamp_x(int x) const { return std::clamp(x, 0, width()); }
    int clamp_y(int y) const { return std::clamp(y, 0, height()); }

    // Composes in back_ and copies to the window once, so the window never shows the dark frame
    // alone. The selection shows bright pixels, a white outline and its size as a label.
    void redraw() {
        GC gc = gc_.get();
        XCopyArea(display_, dark_.get(), back_.get(), gc, 0, 0, width(), height(), 0, 0);
        if (dragging_) {
            const Rect area = spanned(anchor_x_, anchor_y_, current_x_, current_y_);
            XCopyArea(display_, bright_.get(), back_.get(), gc, area.x, area.y, area.width,
                      area.height, area.x, area.y);
            XSetForeground(display_, gc, WhitePixel(display_, screen_));
            XDrawRectangle(display_, back_.get(), gc, area.x, area.y, area.width, area.height);
            const std::string label =
                std::to_string(area.width) + " x " + std::to_string(area.height);
            // The label sits 6 pixels above the box, but its baseline is kept at 12 or lower so it
            // stays on screen near the top edge.
            XDrawString(display_, back_.get(), gc, area.x + 4, std::max(area.y - 6, 12),
                        label.c_str(), static_cast<int>(label.size()));
        }
        XCopyArea(display_, back_.get(), window_.get(), gc, 0, 0, width(), height(), 0, 0);
        XFlush(display_);
    }

    Display* display_;
    x11::Monitor monitor_;
    int screen_;
    Window root_;
    int depth_;
    OwnedPixmap bright_;
    OwnedPixmap dark_;
    OwnedPixmap back_;
    OwnedGC gc_;
    OwnedCursor cursor_;
    OwnedWindow window_;
    bool dragging_ = false;
    int anchor_x_ = 0;
    int anchor_y_ = 0;
    int current_x_ = 0;
    int current_y_ = 0;
};

} // namespace

// display is declared before picker, so the connection outlives every X resource Picker frees. A
// cancel returns 1 with no output line.
int run_picker(const PickAreaOptions& options) {
    auto signals = StopSignals::install();
    if (!signals) {
        warn(signals.error());
        return 1;
    }
    auto display = x11::open_display();
    if (!display) {
        warn(display.error());
        return 1;
    }
    if (auto refused = x11::refuse_on_xwayland(display->get(), " to pick from")) {
        report_error(*refused);
        return 1;
    }
    const auto monitors = x11_monitors::list(display->get());
    const auto monitor = x11_monitors::by_id_or_main(monitors, options.display);
    // An unknown id falls back to the main display with only a warning.
    if (options.display && monitor && monitor->id != *options.display) {
        warn("there is no display " + std::to_string(*options.display) +
             "; picking on the main display");
    }

    Picker picker(display->get(), *monitor);
    if (!picker.prepare_still()) {
        warn("cannot read the screen");
        return 1;
    }
    if (!picker.show()) {
        warn("cannot take the pointer and keyboard; another program holds them");
        return 1;
    }
    warn("Drag to select an area; Escape or a right click cancels.");
    const auto area = picker.run(*signals);
    if (!area) {
        return 1;
    }
    emit_line("AREA:" + std::to_string(area->x) + "," + std::to_string(area->y) + "," +
              std::to_string(area->width) + "," + std::to_string(area->height));
    return 0;
}

} // namespace mavu
