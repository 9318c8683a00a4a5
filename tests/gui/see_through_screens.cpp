// The program's transparent windows as a user sees them: screenshots of the real program on a
// private X desktop, once without a compositor (plain openbox) and once with xcompmgr.
//
// The desktop is a bright pattern painted by the test; a screenshot of it alone is the
// reference. Where a window of the program lets the desktop show through, each screen pixel
// is an affine function of the desktop pixel beneath (dimmed, tinted, or unchanged), fitted per
// colour channel over the area looked at; a black window, an old image left behind or an
// earlier drawing of the page breaks the fit. The program is driven with the X test extension;
// its buttons are found by name through the accessibility bus. Every screenshot is kept in the
// build's test artifacts (see-through/).
#include "image.h"
#include "util/process.h"

#include <algorithm>
#include <array>
#include <atspi/atspi.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <functional>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// After the test framework: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto DEADLINE = 90s;
constexpr auto INPUT_PACE = 30ms;

enum class Desktop { Plain, Composited };

void PrintTo(Desktop desktop, std::ostream* out) {
    *out << (desktop == Desktop::Composited ? "with xcompmgr" : "without a compositor");
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
    bool contains(int px, int py) const {
        return px >= x && px < right() && py >= y && py < bottom();
    }
    Box grown(int by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

// ---- screenshots

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels; // 0xRRGGBB

    std::array<int, 3> rgb(int x, int y) const {
        std::uint32_t p = pixels[std::size_t(y) * width + x];
        return {int(p >> 16) & 0xff, int(p >> 8) & 0xff, int(p) & 0xff};
    }
    bool operator==(const Shot&) const = default;
};

std::string artifact_dir() {
    auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = fmt::format("{}.{}", info->test_suite_name(), info->name());
    std::replace(name.begin(), name.end(), '/', '-');
    fs::path dir = fs::path(MAVU_GUI_ARTIFACTS) / "see-through" / name;
    fs::create_directories(dir);
    return dir;
}

void keep(const Shot& shot, const std::string& name) {
    std::vector<guint8> rgb(std::size_t(shot.width) * shot.height * 3);
    for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
        rgb[i * 3] = guint8(shot.pixels[i] >> 16);
        rgb[i * 3 + 1] = guint8(shot.pixels[i] >> 8);
        rgb[i * 3 + 2] = guint8(shot.pixels[i]);
    }
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height,
                                 shot.width * 3, nullptr, nullptr);
    std::string file = artifact_dir() + "/" + name + ".png";
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr))
        ADD_FAILURE() << "could not keep " << file;
    g_object_unref(pixbuf);
}

// The test's own connection to the X server: the desktop, screenshots, the pointer.
class Screen {
public:
    Screen() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) throw std::runtime_error("no X display");
        root_ = DefaultRootWindow(display_);
        width_ = DisplayWidth(display_, DefaultScreen(display_));
        height_ = DisplayHeight(display_, DefaultScreen(display_));
    }
    ~Screen() { XCloseDisplay(display_); }
    int width() const { return width_; }
    int height() const { return height_; }

    // A bright wallpaper (every channel at 90 or more) of 48-pixel tiles with white seams,
    // shaded across the screen, so that no two nearby areas look alike. Kept as the root's
    // background for as long as this connection lives; compositors read it from the root's
    // _XROOTPMAP_ID.
    void paint_wallpaper() {
        int depth = DefaultDepth(display_, DefaultScreen(display_));
        Pixmap pixmap = XCreatePixmap(display_, root_, width_, height_, depth);
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                     depth, ZPixmap, 0, nullptr, width_, height_, 32, 0);
        image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * height_));
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                unsigned long r = 90 + x * 150 / width_, g = 90 + y * 150 / height_;
                unsigned long b = ((x / 48 + y / 48) % 2) ? 230 : 130;
                if (x % 48 < 2 || y % 48 < 2) r = g = b = 255;
                XPutPixel(image, x, y, (r << 16) | (g << 8) | b);
            }
        GC gc = XCreateGC(display_, pixmap, 0, nullptr);
        XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, width_, height_);
        XFreeGC(display_, gc);
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(display_, root_, pixmap);
        Atom property = XInternAtom(display_, "_XROOTPMAP_ID", False);
        XChangeProperty(display_, root_, property, XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pixmap), 1);
        XClearWindow(display_, root_);
        XSync(display_, False);
    }

    bool composited() {
        Atom selection = XInternAtom(display_, "_NET_WM_CM_S0", False);
        return XGetSelectionOwner(display_, selection) != None;
    }

    Shot shot() {
        XImage* image = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
        Shot out{width_, height_, std::vector<std::uint32_t>(std::size_t(width_) * height_)};
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                out.pixels[std::size_t(y) * width_ + x] = XGetPixel(image, x, y) & 0xffffff;
        XDestroyImage(image);
        return out;
    }

    // The screen once nothing on it has changed for a while (pages have run their
    // transitions).
    Shot settled() {
        auto deadline = Clock::now() + DEADLINE;
        Shot last = shot();
        int same = 0;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(150ms);
            Shot next = shot();
            same = next == last ? same + 1 : 0;
            if (same >= 3) return next;
            last = std::move(next);
        }
        ADD_FAILURE() << "the screen kept changing";
        return last;
    }

    // Waits until the screen differs from the given one.
    void wait_changed(const Shot& from) {
        auto deadline = Clock::now() + DEADLINE;
        while (shot() == from)
            if (Clock::now() > deadline)
                throw std::runtime_error("the screen did not change");
            else
                std::this_thread::sleep_for(20ms);
    }

    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    // Paced as a hand would: a press that comes with the pointer's arrival can reach the page
    // before it knows where the pointer is.
    void click(int x, int y) {
        move(x, y);
        std::this_thread::sleep_for(INPUT_PACE);
        button(true);
        std::this_thread::sleep_for(INPUT_PACE);
        button(false);
        std::this_thread::sleep_for(INPUT_PACE);
    }
    // Away from the program's windows, so that no hover or tooltip shows.
    void park_pointer() { move(width_ - 8, height_ - 8); }

private:
    Display* display_;
    Window root_;
    int width_, height_;
};

// ---- comparing a screenshot with the desktop

// screen = a * desktop + b, per channel, over the pixels looked at.
struct Fit {
    std::array<double, 3> a{}, b{};
    long looked_at = 0;
    long off = 0;  // pixels further than the tolerance from the fit
    int worst = 0; // largest distance
    std::string where;
};

std::ostream& operator<<(std::ostream& out, const Fit& f) {
    return out << fmt::format("a=({:.3f},{:.3f},{:.3f}) b=({:.1f},{:.1f},{:.1f}) off {} of {} "
                              "(worst {} at {})",
                              f.a[0], f.a[1], f.a[2], f.b[0], f.b[1], f.b[2], f.off, f.looked_at,
                              f.worst, f.where);
}

struct Area {
    std::vector<Box> in;
    std::vector<Box> out; // left out of the areas in

    template <class F> void each(F f) const {
        for (const Box& box : in)
            for (int y = box.y; y < box.bottom(); ++y)
                for (int x = box.x; x < box.right(); ++x)
                    if (std::none_of(out.begin(), out.end(),
                                     [&](const Box& o) { return o.contains(x, y); }))
                        f(x, y);
    }
};

Fit fit(const Shot& desktop, const Shot& screen, const Area& area, int tolerance = 6) {
    Fit result;
    std::array<double, 3> sd{}, ss{}, sdd{}, sds{};
    long n = 0;
    area.each([&](int x, int y) {
        auto d = desktop.rgb(x, y), s = screen.rgb(x, y);
        for (int c = 0; c < 3; ++c) {
            sd[c] += d[c];
            ss[c] += s[c];
            sdd[c] += double(d[c]) * d[c];
            sds[c] += double(d[c]) * s[c];
        }
        ++n;
    });
    result.looked_at = n;
    if (n == 0) return result;
    for (int c = 0; c < 3; ++c) {
        double var = sdd[c] - sd[c] * sd[c] / n;
        result.a[c] = var > 0 ? (sds[c] - sd[c] * ss[c] / n) / var : 0;
        result.b[c] = (ss[c] - result.a[c] * sd[c]) / n;
    }
    area.each([&](int x, int y) {
        auto d = desktop.rgb(x, y), s = screen.rgb(x, y);
        int distance = 0;
        for (int c = 0; c < 3; ++c)
            distance = std::max(
                distance, int(std::lround(std::abs(s[c] - (result.a[c] * d[c] + result.b[c])))));
        if (distance > tolerance) ++result.off;
        if (distance > result.worst) {
            result.worst = distance;
            result.where = fmt::format("{},{}", x, y);
        }
    });
    return result;
}

// The desktop shows through the whole area, scaled by a factor within [low, high] and hardly
// shifted: nothing else was drawn there.
void expect_desktop_through(const Shot& desktop, const Shot& screen, const Area& area, double low,
                            double high, const std::string& what) {
    Fit f = fit(desktop, screen, area);
    ASSERT_GT(f.looked_at, 200) << what;
    EXPECT_LE(f.off, f.looked_at / 2000) << what << ": " << f;
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(f.a[c], low) << what << ": " << f;
        EXPECT_LE(f.a[c], high) << what << ": " << f;
    }
}

// Where the screen differs from the desktop.
std::optional<Box> changed_box(const Shot& desktop, const Shot& screen) {
    int left = screen.width, top = screen.height, right = -1, bottom = -1;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            auto d = desktop.rgb(x, y), s = screen.rgb(x, y);
            bool differs = false;
            for (int c = 0; c < 3; ++c)
                differs = differs || std::abs(d[c] - s[c]) > 3;
            if (!differs) continue;
            left = std::min(left, x), top = std::min(top, y);
            right = std::max(right, x), bottom = std::max(bottom, y);
        }
    if (right < 0) return std::nullopt;
    return Box{left, top, right - left + 1, bottom - top + 1};
}

// ---- the program's accessible objects

class Accessibility {
public:
    Accessibility() { atspi_init(); }

    // The screen box of the program's element whose name (or, for text, content) is given.
    std::optional<Box> find(const std::string& name, bool text = false) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        std::optional<Box> found;
        int apps = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < apps && !found; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (app == nullptr) continue;
            gchar* app_name = atspi_accessible_get_name(app, nullptr);
            if (app_name != nullptr && std::string_view(app_name) == "mavu-recorder") {
                atspi_accessible_clear_cache(app);
                found = text ? search_text(app, name, 0) : search(app, name, 0);
            }
            g_free(app_name);
            g_object_unref(app);
        }
        g_object_unref(desktop);
        return found;
    }

    Box wait_for(const std::string& name, bool text = false) {
        auto deadline = Clock::now() + DEADLINE;
        for (;;) {
            if (auto box = find(name, text); box && box->width > 0) return *box;
            if (Clock::now() > deadline)
                throw std::runtime_error("the program shows no \"" + name + "\"");
            std::this_thread::sleep_for(100ms);
        }
    }

    // The toolbar window: the box of its page.
    Box toolbar() { return wait_for("Mavu Recorder"); }

private:
    static std::optional<Box> extents(AtspiAccessible* node) {
        AtspiComponent* component = atspi_accessible_get_component_iface(node);
        if (component == nullptr) return std::nullopt;
        AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
        g_object_unref(component);
        if (r == nullptr) return std::nullopt;
        Box box{r->x, r->y, r->width, r->height};
        g_free(r);
        return box;
    }

    template <class Match>
    static std::optional<Box> walk(AtspiAccessible* node, int depth, Match match) {
        if (depth > 40) return std::nullopt;
        if (auto box = match(node)) return box;
        int children = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < children; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (child == nullptr) continue;
            auto box = walk(child, depth + 1, match);
            g_object_unref(child);
            if (box) return box;
        }
        return std::nullopt;
    }

    static std::optional<Box> search(AtspiAccessible* root, const std::string& name, int depth) {
        return walk(root, depth, [&](AtspiAccessible* node) -> std::optional<Box> {
            gchar* n = atspi_accessible_get_name(node, nullptr);
            bool hit = n != nullptr && name == n;
            g_free(n);
            return hit ? extents(node) : std::nullopt;
        });
    }

    // The innermost element whose text holds the words.
    static std::optional<Box> search_text(AtspiAccessible* node, const std::string& wanted,
                                          int depth) {
        if (depth > 40) return std::nullopt;
        AtspiText* text = atspi_accessible_get_text_iface(node);
        bool holds = false;
        if (text != nullptr) {
            gchar* all = atspi_text_get_text(text, 0, -1, nullptr);
            holds = all != nullptr && std::string_view(all).find(wanted) != std::string::npos;
            g_free(all);
            g_object_unref(text);
        }
        int children = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < children; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (child == nullptr) continue;
            auto box = search_text(child, wanted, depth + 1);
            g_object_unref(child);
            if (box) return box;
        }
        return holds ? extents(node) : std::nullopt;
    }
};

// ---- processes

// A process in a group of its own; it ends with everything it started.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attrs;
        posix_spawnattr_init(&attrs);
        posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attrs, 0);
        std::vector<char*> args, vars;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& v : env)
            vars.push_back(const_cast<char*>(v.c_str()));
        vars.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, &attrs, args.data(), vars.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attrs);
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { end(); }

    void end() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        auto deadline = Clock::now() + 10s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) ::kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        ::kill(-pid_, SIGKILL); // anything of the group still left
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
        out.emplace_back(*e);
    return out;
}

void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name + "="); });
    if (!value.empty()) env.push_back(name + "=" + value);
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// ---- the fixture

class SeeThrough : public testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        screen_.paint_wallpaper();
        if (GetParam() == Desktop::Composited) start_compositor();
        desktop_ = screen_.settled();
        keep(desktop_, "desktop");
    }

    void start_compositor() {
        compositor_.emplace(std::vector<std::string>{"xcompmgr"}, environment(),
                            artifact_dir() + "/xcompmgr.log");
        wait_until([&] { return screen_.composited(); }, "the compositor to start");
    }

    void stop_compositor() {
        compositor_.reset();
        wait_until([&] { return !screen_.composited(); }, "the compositor to go away");
    }

    // The program, signed in (a stored session), with a file chooser that never answers.
    void start_program() {
        const char* data = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(data, nullptr) << "run through run-under-x";
        write_file(fs::path(data) / "mavu-recorder" / "credentials.json",
                   R"({"token":"mv_screens","workspace_id":"w1","name":"Tess"})",
                   fs::perms::owner_read | fs::perms::owner_write);
        fs::path bin = fs::path(data) / "fake-bin";
        write_file(bin / "zenity", "#!/bin/sh\nexec sleep 3600\n",
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        auto env = environment();
        const char* path = std::getenv("PATH");
        set_var(env, "PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        // The buttons are found through the accessibility bus.
        set_var(env, "NO_AT_BRIDGE", "");
        program_.emplace(std::vector<std::string>{MAVU_PROGRAM}, env,
                         artifact_dir() + "/program.log");
        // Ready once the page's buttons show where the page says they are (the panel may
        // still be on its way there).
        wait_until(
            [&] {
                Box record = a11y_.wait_for("Record"), area = a11y_.wait_for("Area");
                Shot shot = screen_.shot();
                return shot.rgb(record.center_x(), record.center_y()) !=
                           desktop_.rgb(record.center_x(), record.center_y()) &&
                       shot.rgb(area.x + 1, area.center_y()) !=
                           desktop_.rgb(area.x + 1, area.center_y());
            },
            "the toolbar on screen");
        toolbar_ = a11y_.toolbar();
        screen_.park_pointer();
        settled("started");
    }

    void click(const std::string& name, bool text = false) {
        Box b = a11y_.wait_for(name, text);
        step(fmt::format("click \"{}\" at {},{} (its box {}x{}+{}+{})", name, b.center_x(),
                         b.center_y(), b.width, b.height, b.x, b.y));
        screen_.click(b.center_x(), b.center_y());
        screen_.park_pointer();
    }

    // What the test did, next to its screenshots.
    void step(const std::string& line) {
        std::ofstream(artifact_dir() + "/steps.log", std::ios::app) << line << "\n";
    }

    Shot settled(const std::string& name) {
        Shot shot = screen_.settled();
        keep(shot, name + (GetParam() == Desktop::Composited ? "-composited" : "-plain"));
        return shot;
    }

    static void wait_until(const std::function<bool()>& condition, const std::string& what) {
        auto deadline = Clock::now() + DEADLINE;
        while (!condition()) {
            if (Clock::now() > deadline) throw std::runtime_error("waited in vain for " + what);
            std::this_thread::sleep_for(50ms);
        }
    }

    // Waits for the screen to show something; a screen that never does is left to the checks
    // that follow, which tell what it shows instead.
    void wait_screen(const std::function<bool(const Shot&)>& condition, const std::string& what) {
        auto deadline = Clock::now() + DEADLINE;
        while (!condition(screen_.shot())) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the screen never showed " << what;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // The first row under the toolbar's bar, in the page's left part, where something darker
    // than any of the (bright) desktop is drawn: the top of an open list or dropdown.
    std::optional<int> list_top(const Shot& shot) {
        Box bar = a11y_.toolbar();
        int x = bar.x + 60;
        for (int y = bar.y + 62; y < std::min(bar.bottom(), shot.height); ++y) {
            auto p = shot.rgb(x, y);
            if (std::max({p[0], p[1], p[2]}) < 80) return y;
        }
        return std::nullopt;
    }

    // Opens or closes a list or dropdown of the toolbar with a click on the named button, and
    // waits until the screen shows it so.
    void toggle_list(const std::string& button, bool open) {
        click(button);
        wait_until([&] { return (a11y_.toolbar().height > 100) == open; },
                   button + (open ? " list to open" : " list to close"));
        Box bar = a11y_.toolbar();
        int x = bar.x + 60, y = bar.y + 62 + 30;
        wait_screen(
            [&](const Shot& shot) {
                return open ? list_top(shot).has_value()
                            : std::max({shot.rgb(x, y)[0], shot.rgb(x, y)[1], shot.rgb(x, y)[2]}) >=
                                  80;
            },
            button + (open ? " list on screen" : " list off screen"));
    }

    // The overlay covers its display: the first screenshot in which the pixel at the centre of
    // that display's top edge is no longer the desktop's.
    void wait_overlay(const Box& display) {
        int x = display.center_x() + 200, y = display.y + 30;
        wait_until(
            [&] {
                Shot s = screen_.shot();
                return s.rgb(x, y) != desktop_.rgb(x, y);
            },
            "the overlay");
    }

    // The four corners and the bottom row of the toolbar's window lie outside its rounded
    // frame: they show what is beneath, never black.
    Area toolbar_margins() const {
        Box t = toolbar_;
        return Area{
            {{t.x, t.y, 4, 4}, {t.right() - 4, t.y, 4, 4}, {t.x, t.bottom() - 2, t.width, 2}}, {}};
    }

    Box whole_screen() const { return {0, 0, screen_.width(), screen_.height()}; }

    // The display overlay over one display: it tints the desktop beneath it everywhere but in
    // its middle (the label and the buttons) and along its border, and so do the toolbar's
    // margins where they lie over it.
    void expect_display_overlay(const Shot& shot, const Box& display) {
        toolbar_ = a11y_.toolbar();
        Box inner = display.grown(-8);
        Box middle{display.center_x() - 260, display.center_y() - 130, 520, 260};
        expect_desktop_through(desktop_, shot, Area{{inner}, {middle, toolbar_}}, 0.8, 1.0,
                               "under the overlay");
        Area margins = toolbar_margins();
        const int far = 100'000;
        margins.out.insert(margins.out.end(), {{-far, -far, far + inner.x, 2 * far},
                                               {inner.right(), -far, far, 2 * far},
                                               {-far, -far, 2 * far, far + inner.y},
                                               {-far, inner.bottom(), 2 * far, far}});
        expect_desktop_through(desktop_, shot, margins, 0.8, 1.01, "toolbar margins");
    }

    Screen screen_;
    Accessibility a11y_;
    Shot desktop_;
    Box toolbar_;
    std::optional<Process> compositor_;
    std::optional<Process> program_;
};

std::string desktop_name(const testing::TestParamInfo<Desktop>& info) {
    return info.param == Desktop::Composited ? "WithCompositor" : "WithoutCompositor";
}

// The area overlay after a drag that first went past the final corner and came back: dimmed
// desktop outside the selection, the brighter desktop inside it, and nothing of the earlier
// rectangles.
TEST_P(SeeThrough, AreaSelectionShowsTheDesktopDimmedWithoutEarlierRectangles) {
    start_program();
    click("Area");
    wait_overlay(whole_screen());
    settled("overlay");

    const Box selection{300, 300, 400, 300};
    screen_.move(selection.x, selection.y);
    screen_.button(true);
    for (auto [x, y] : {std::pair{900, 700}, {400, 380}, {800, 650}}) {
        Shot before = screen_.shot();
        screen_.move(x, y);
        screen_.wait_changed(before);
    }
    Shot before = screen_.shot();
    screen_.move(selection.right(), selection.bottom());
    screen_.wait_changed(before);
    before = screen_.shot();
    screen_.button(false);
    screen_.wait_changed(before); // the confirm button
    screen_.park_pointer();
    Shot shot = settled("area-selected");

    // Around the selection: its border and handles, the size and confirm row under it (with
    // the button's glow), and the toolbar (its margins are looked at separately) are left out.
    Box row{selection.center_x() - 260, selection.bottom() + 10, 520, 100};
    Box toolbar = a11y_.toolbar();
    expect_desktop_through(desktop_, shot,
                           Area{{whole_screen()}, {selection.grown(10), row, toolbar}}, 0.15, 0.75,
                           "outside the selection");
    expect_desktop_through(desktop_, shot, Area{{selection.grown(-10)}, {}}, 0.3, 1.0,
                           "inside the selection");
    Fit outside = fit(desktop_, shot, Area{{whole_screen()}, {selection.grown(10), row, toolbar}});
    Fit inside = fit(desktop_, shot, Area{{selection.grown(-10)}, {}});
    EXPECT_GT(inside.a[1], outside.a[1] + 0.15) << "inside " << inside << " outside " << outside;
    toolbar_ = toolbar;
    expect_desktop_through(desktop_, shot, toolbar_margins(), 0.15, 0.75, "toolbar margins");
}

// Each change of the toolbar to a smaller bar: nothing but the bar's frame differs from the
// desktop.
TEST_P(SeeThrough, SmallerToolbarBarsLeaveOnlyTheDesktopAroundThem) {
    start_program();
    Box idle = a11y_.toolbar();

    toggle_list("Settings", true);
    settled("settings-open");
    toggle_list("Settings", false);
    Shot full = settled("settings-closed");

    Box record = a11y_.wait_for("Record");
    click("Upload");
    a11y_.wait_for("Selecting file...", true);
    wait_screen(
        [&](const Shot& shot) {
            return shot.rgb(record.center_x(), record.center_y()) ==
                   desktop_.rgb(record.center_x(), record.center_y());
        },
        "the full bar gone");
    Shot compact = settled("selecting-file");

    struct Case {
        const char* what;
        const Shot& shot;
        int min_width, max_width, height;
    };
    for (const Case& c : {Case{"full bar", full, idle.width - 4, idle.width, 58},
                          Case{"\"Selecting file...\" bar", compact, 240, 362, 48}}) {
        SCOPED_TRACE(c.what);
        auto frame = changed_box(desktop_, c.shot);
        ASSERT_TRUE(frame.has_value());
        // Everything that differs lies inside the toolbar's window, within one frame of the
        // bar's size.
        Box window = a11y_.toolbar();
        EXPECT_GE(frame->x, window.x) << *frame << " in " << window;
        EXPECT_GE(frame->y, window.y) << *frame << " in " << window;
        EXPECT_LE(frame->right(), window.right()) << *frame << " in " << window;
        EXPECT_LE(frame->bottom(), window.bottom()) << *frame << " in " << window;
        EXPECT_GE(frame->width, c.min_width) << *frame;
        EXPECT_LE(frame->width, c.max_width) << *frame;
        EXPECT_NEAR(frame->height, c.height, 1) << *frame;
        // ... and that box is the bar itself: away from its rounded corners, every pixel of
        // it is the bar's.
        long same = 0;
        Area{{frame->grown(-1)},
             {{frame->x, frame->y, 16, 16},
              {frame->right() - 16, frame->y, 16, 16},
              {frame->x, frame->bottom() - 16, 16, 16},
              {frame->right() - 16, frame->bottom() - 16, 16, 16}}}
            .each([&](int x, int y) {
                if (c.shot.rgb(x, y) == desktop_.rgb(x, y)) ++same;
            });
        EXPECT_EQ(same, 0) << "desktop pixels inside the bar's frame " << *frame;
    }
}

// The display overlay tints the desktop beneath it; its middle holds the label and buttons.
TEST_P(SeeThrough, DisplayOverlayShowsTheDesktopBeneath) {
    start_program();
    click("Display");
    wait_overlay(whole_screen());
    expect_display_overlay(settled("display-overlay"), whole_screen());
}

// Two displays: the display list opens over the left one, the overlay opens there while the
// list is still drawn, and the list closes; then the settings dropdown opens and closes over
// the open overlay. No image of the larger toolbar stays behind.
TEST_P(SeeThrough, ToolbarListsUnderAnOpenOverlayLeaveNoOldToolbarImage) {
    for (auto monitor : {"Left 720/190x900/240+0+0 none", "Right 720/190x900/240+720+0 none"}) {
        std::vector<std::string> argv{"xrandr", "--setmonitor"};
        std::istringstream words(monitor);
        for (std::string w; words >> w;)
            argv.push_back(w);
        auto set = run_process(argv);
        ASSERT_TRUE(set && set->success()) << monitor;
    }
    start_program();
    const Box left{0, 0, 720, 900}, right{720, 0, 720, 900};

    toggle_list("Display", true);
    Shot list = settled("display-list");
    // The list's entries are no elements of their own to the accessibility bus: its first
    // entry (the left display, listed first) is found on screen, under the bar.
    auto top = list_top(list);
    ASSERT_TRUE(top.has_value()) << "no list under the bar";
    int x = a11y_.toolbar().x + 60;
    step(fmt::format("click the first display at {},{}", x, *top + 22));
    screen_.click(x, *top + 22);
    screen_.park_pointer();
    wait_overlay(left);
    wait_until([&] { return a11y_.toolbar().height < 100; }, "the display list to close");

    auto check = [&](const Shot& shot, const std::string& what) {
        SCOPED_TRACE(what);
        expect_display_overlay(shot, left);
        expect_desktop_through(desktop_, shot, Area{{right}, {toolbar_}}, 0.99, 1.01,
                               "the other display");
    };
    check(settled("list-closed-under-overlay"), "the display list closed");

    toggle_list("Settings", true);
    settled("settings-open-under-overlay");
    toggle_list("Settings", false);
    check(settled("settings-closed-under-overlay"), "the settings dropdown closed");
}

INSTANTIATE_TEST_SUITE_P(Desktops, SeeThrough, testing::Values(Desktop::Plain, Desktop::Composited),
                         desktop_name);

// The compositor goes away while the display overlay is open: the overlay goes on showing the
// desktop beneath, and the toolbar no black corners.
class SeeThroughLosingCompositor : public SeeThrough {};

TEST_P(SeeThroughLosingCompositor, OverlayKeepsShowingTheDesktop) {
    start_program();
    click("Display");
    wait_overlay(whole_screen());
    settled("with-compositor");
    stop_compositor();
    expect_display_overlay(settled("compositor-gone"), whole_screen());
}

INSTANTIATE_TEST_SUITE_P(Desktops, SeeThroughLosingCompositor, testing::Values(Desktop::Composited),
                         desktop_name);

} // namespace
