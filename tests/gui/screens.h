// What the tests that drive the real program on a private X desktop share: screenshots, the
// test's own X connection (wallpaper, pointer, keys), the program's elements found by name
// through the accessibility bus, its processes, and a fixture that starts it signed in, without
// and with a compositor. Every screenshot is kept in the build's test artifacts, in a folder per
// test under the group the test file names (ARTIFACT_GROUP).
#pragma once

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
#include <X11/keysym.h>

extern char** environ;

namespace screens {

// The folder under the build's test artifacts that a test file keeps its screenshots in.
extern const char* const ARTIFACT_GROUP;


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto DEADLINE = 90s;
inline constexpr auto INPUT_PACE = 30ms;

enum class Desktop { Plain, Composited };

inline void PrintTo(Desktop desktop, std::ostream* out) {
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

inline std::ostream& operator<<(std::ostream& out, const Box& b) {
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

inline std::string artifact_dir() {
    auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = fmt::format("{}.{}", info->test_suite_name(), info->name());
    std::replace(name.begin(), name.end(), '/', '-');
    fs::path dir = fs::path(MAVU_GUI_ARTIFACTS) / ARTIFACT_GROUP / name;
    fs::create_directories(dir);
    return dir;
}

inline void keep(const Shot& shot, const std::string& name) {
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
        paint_wallpaper([&](int x, int y) -> std::uint32_t {
            unsigned r = 90 + x * 150 / width_, g = 90 + y * 150 / height_;
            unsigned b = ((x / 48 + y / 48) % 2) ? 230 : 130;
            if (x % 48 < 2 || y % 48 < 2) r = g = b = 255;
            return (r << 16) | (g << 8) | b;
        });
    }

    // A wallpaper of the colour (0xRRGGBB) each pixel is given.
    void paint_wallpaper(const std::function<std::uint32_t(int x, int y)>& colour) {
        int depth = DefaultDepth(display_, DefaultScreen(display_));
        Pixmap pixmap = XCreatePixmap(display_, root_, width_, height_, depth);
        XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                     depth, ZPixmap, 0, nullptr, width_, height_, 32, 0);
        image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * height_));
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                XPutPixel(image, x, y, colour(x, y));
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
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False,
                          CurrentTime);
        XSync(display_, False);
    }
    // Presses the keys in order and lets them go in reverse, as a hand types a combination.
    void keys(std::initializer_list<KeySym> combination) {
        for (KeySym k : combination) {
            key(k, true);
            std::this_thread::sleep_for(INPUT_PACE);
        }
        for (auto it = std::rbegin(combination); it != std::rend(combination); ++it) {
            key(*it, false);
            std::this_thread::sleep_for(INPUT_PACE);
        }
    }
    Display* display() const { return display_; }
    // Away from the program's windows, so that no hover or tooltip shows.
    void park_pointer() { move(width_ - 8, height_ - 8); }

private:
    Display* display_;
    Window root_;
    int width_, height_;
};

// ---- the program's accessible objects

class Accessibility {
public:
    Accessibility() { atspi_init(); }

    // The screen box of the program's element whose name (or, for text, content) is given; a
    // name ending in "*" is a prefix.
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
            // A name that ends in "*" matches every name that starts with what comes before.
            bool hit = n != nullptr && (name.ends_with('*')
                                            ? std::string_view(n).starts_with(
                                                  std::string_view(name).substr(0, name.size() - 1))
                                            : name == n);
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

inline std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
        out.emplace_back(*e);
    return out;
}

inline void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name + "="); });
    if (!value.empty()) env.push_back(name + "=" + value);
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

class ProgramScreens : public testing::TestWithParam<Desktop> {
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
        for (const auto& [name, value] : program_env_)
            set_var(env, name, value);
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

    // The screen split into two monitors side by side, 720 pixels wide each.
    void two_monitors() {
        for (auto monitor :
             {"Left 720/190x900/240+0+0 none", "Right 720/190x900/240+720+0 none"}) {
            std::vector<std::string> argv{"xrandr", "--setmonitor"};
            std::istringstream words(monitor);
            for (std::string w; words >> w;)
                argv.push_back(w);
            auto set = run_process(argv);
            ASSERT_TRUE(set && set->success()) << monitor;
        }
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

    // Set for the program before it starts.
    std::vector<std::pair<std::string, std::string>> program_env_;
    Screen screen_;
    Accessibility a11y_;
    Shot desktop_;
    Box toolbar_;
    std::optional<Process> compositor_;
    std::optional<Process> program_;
};

inline std::string desktop_name(const testing::TestParamInfo<Desktop>& info) {
    return info.param == Desktop::Composited ? "WithCompositor" : "WithoutCompositor";
}

} // namespace screens
