// A plain X window for the tests: a solid colour, a title (UTF-8) and a WM_CLASS. Prints its
// id once it is on screen and drawn, then stays until it is killed.
//   testwin [--geometry WxH+X+Y] [--title TEXT] [--class NAME,CLASS] [--color RRGGBB]
//           [--animate]     (a moving bar, redrawn 60 times a second, for load)
//           [--noise]       (new random pixels 30 times a second: a recording that grows fast)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Reads hex without a prefix, so "00ff00" is green; text that is not hex gives 0, black.
unsigned long parse_color(const char* hex) {
    return std::strtoul(hex, nullptr, 16);
}

} // namespace

int main(int argc, char** argv) {
    unsigned width = 300;
    unsigned height = 200;
    int x = 0;
    int y = 0;
    std::string title = "test window";
    std::string name = "testwin";
    std::string klass = "Testwin";
    unsigned long color = 0xff0000;
    bool animate = false;
    bool noise = false;
    // Options with a value consume the next argument. When it is missing, value is "" and the
    // index steps past the end, which ends the loop.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--geometry") {
            // XParseGeometry sets only the fields the text contains, so "+10+20" keeps the default
            // 300×200.
            XParseGeometry(value, &x, &y, &width, &height);
            ++i;
        } else if (arg == "--title") {
            title = value;
            ++i;
        } else if (arg == "--class") {
            const std::string both = value;
            const auto comma = both.find(',');
            name = both.substr(0, comma);
            // Without a comma, both the instance name and the class are the given name.
            klass = comma == std::string::npos ? name : both.substr(comma + 1);
            ++i;
        } else if (arg == "--color") {
            color = parse_color(value);
            ++i;
        } else if (arg == "--animate") {
            animate = true;
        } else if (arg == "--noise") {
            noise = true;
        } else {
            std::fprintf(stderr, "testwin: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "testwin: no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = color;
    // Exposure events tell when the window can be drawn and its id announced.
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    const Window window =
        XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWEventMask, &attributes);

    XSizeHints hints{};
    // User-specified position and size ask the window manager to put the window exactly where
    // --geometry says.
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(display, window, &hints);
    // The UTF-8 title goes into _NET_WM_NAME; the plain WM_NAME below always holds "test window".
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(display, window, "test window");
    XClassHint class_hint{name.data(), klass.data()};
    XSetClassHint(display, window, &class_hint);
    XMapRaised(display, window);

    GC gc = XCreateGC(display, window, 0, nullptr);
    bool announced = false;
    unsigned frame = 0;
    unsigned random_state = 1;
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // count == 0 marks the last Expose of a series, so the window is cleared once per
            // series.
            if (event.type == Expose && event.xexpose.count == 0) {
                XClearWindow(display, window);
                // XSync waits until the clear is done, so whoever reads the id sees the window
                // already painted.
                XSync(display, False);
                if (!announced) {
                    std::printf("%lu\n", window);
                    std::fflush(stdout);
                    announced = true;
                }
            }
        }
        // Noise mode ignores --animate and redraws every 33 ms, about 30 times a second. Each byte
        // comes from a linear congruential step, taking the bits above the lowest 16.
        if (noise) {
            // Random pixels: nothing for the encoder to predict.
            XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                         DefaultDepth(display, DefaultScreen(display)), ZPixmap, 0,
                                         nullptr, width, height, 32, 0);
            image->data = static_cast<char*>(std::malloc(
                static_cast<std::size_t>(image->bytes_per_line) * height));
            for (std::size_t i = 0; i < static_cast<std::size_t>(image->bytes_per_line) * height;
                 ++i) {
                image->data[i] = static_cast<char>(random_state = random_state * 1103515245 + 12345,
                                                   random_state >> 16);
            }
            XPutImage(display, window, gc, image, 0, 0, 0, 0, width, height);
            XDestroyImage(image);
            XFlush(display);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
            continue;
        }
        // A still window blocks in XPeekEvent until an event arrives, so it uses no CPU between
        // exposures.
        if (!animate) {
            XEvent event;
            XPeekEvent(display, &event);
            continue;
        }
        // A bar sweeping across a colour ramp keeps the encoder busy like real screen work.
        const unsigned bar = width / 8;
        // The bar starts fully off the left edge and moves 12 pixels a frame. With width 300, the
        // bar is 37 and the cycle is 337: frame 0 gives left -37, frame 10 gives 83.
        const int left = static_cast<int>((frame * 12) % (width + bar)) - static_cast<int>(bar);
        XClearWindow(display, window);
        XSetForeground(display, gc, 0xffffff - (frame * 0x010203 & 0xffffff));
        XFillRectangle(display, window, gc, left, 0, bar, height);
        XSetForeground(display, gc, frame * 0x030201 & 0xffffff);
        // A horizontal stripe a tenth of the height tall moves down 7 rows a frame and wraps at
        // the bottom.
        XFillRectangle(display, window, gc, 0, static_cast<int>((frame * 7) % height), width,
                       height / 10);
        XFlush(display);
        ++frame;
        // A 16 ms pause gives about 60 frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}
