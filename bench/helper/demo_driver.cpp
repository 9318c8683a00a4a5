// The hand of a demo: moves the pointer the way a presenter does and now and then drags a window
// by its title bar, through XTest so the X server sees device input. Repeats a 10 s schedule
// until it is killed:
//   0–2 s glide across the screen, 2–4 s rest, 4–6 s glide back, 6–8 s rest,
//   8–9 s drag the window of the given WM_CLASS class 180 px sideways (alternately right and
//   left), 9–10 s rest.
//   demo_driver --class XTerm
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto STEP = 16ms;

struct Point {
    int x, y;
};

// The long-format property as a list of longs; empty when absent.
std::vector<long> property_longs(Display* d, Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
        auto* values = reinterpret_cast<long*>(data);
        out.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

std::optional<Window> find_client(Display* d, const std::string& klass) {
    for (long id : property_longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        XClassHint hint{};
        if (XGetClassHint(d, static_cast<Window>(id), &hint) == 0) continue;
        bool match = hint.res_class != nullptr && klass == hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (match) return static_cast<Window>(id);
    }
    return std::nullopt;
}

// A point on the window's title bar, from its position on the root and the frame the window
// manager puts around it.
std::optional<Point> title_bar(Display* d, Window w) {
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return std::nullopt;
    auto extents = property_longs(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    int top = extents.size() == 4 ? static_cast<int>(extents[2]) : 0;
    if (top <= 0) return std::nullopt;
    return Point{x + 80, y - top / 2};
}

void move(Display* d, Point p) {
    XTestFakeMotionEvent(d, 0, p.x, p.y, CurrentTime);
    XFlush(d);
}

// Eased glide from a to b over the span, one step per 16 ms.
void glide(Display* d, Point a, Point b, std::chrono::milliseconds span) {
    const int steps = static_cast<int>(span / STEP);
    auto next = Clock::now();
    for (int i = 1; i <= steps; ++i) {
        double t = static_cast<double>(i) / steps;
        double e = t * t * (3 - 2 * t);
        move(d, {a.x + static_cast<int>((b.x - a.x) * e), a.y + static_cast<int>((b.y - a.y) * e)});
        next += STEP;
        std::this_thread::sleep_until(next);
    }
}

void drag(Display* d, Window w, int dx) {
    auto grip = title_bar(d, w);
    if (!grip) return;
    move(d, *grip);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(50ms);
    glide(d, *grip, {grip->x + dx, grip->y}, 800ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

} // namespace

int main(int argc, char** argv) {
    std::string klass = "XTerm";
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--class") == 0) klass = argv[i + 1];
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "demo_driver: no display\n");
        return 1;
    }
    const int width = DisplayWidth(d, DefaultScreen(d));
    const int height = DisplayHeight(d, DefaultScreen(d));
    const Point left{width / 5, height * 3 / 4}, right{width * 4 / 5, height / 3};
    auto start = Clock::now();
    for (int round = 0;; ++round) {
        auto at = [&](std::chrono::seconds s) { std::this_thread::sleep_until(start + s); };
        glide(d, left, right, 2s);
        at(round * 10s + 4s);
        glide(d, right, left, 2s);
        at(round * 10s + 8s);
        if (auto w = find_client(d, klass)) drag(d, *w, round % 2 == 0 ? 180 : -180);
        at(round * 10s + 10s);
    }
}
