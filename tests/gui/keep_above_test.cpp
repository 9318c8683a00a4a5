// A window the shell keeps above others lets ordinary windows cover it once it is no longer
// kept above (the toolbar while the file chooser is open), and comes back on top after.
#include "shell_harness.h"
#include "util/process.h"
#include "util/text.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After the test framework: X's headers define None.
#include <gdk/gdkx.h>
#include <string>
#include <vector>

namespace {

// Returns 0 until the shell has a native window for the label and GTK has realized it, so callers
// poll it. The lookup runs on the shell's main thread because GTK calls belong there.
unsigned long xid(Harness& h, const std::string& label) {
    unsigned long id = 0;
    h.shell.run_on_main_sync([&] {
        if (auto window = h.shell.native_window(label))
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*window)))
                id = gdk_x11_window_get_xid(gdk);
    });
    return id;
}

// Client windows from the bottom of the stack to the top, as the window manager tells.
std::vector<unsigned long> stacking() {
    std::vector<unsigned long> out;
    // If xprop fails, the list comes back empty, so above() is false and the waits that use it
    // keep polling instead of failing at once.
    auto listed = run_process({"xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"});
    if (!listed || !listed->success()) return out;
    std::string text = utf8_lossy(listed->stdout_bytes);
    // Every "0x" token is read as one window id; strtoul with base 16 accepts the prefix. The
    // search resumes two characters on so the same token is not found again.
    for (auto at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        out.push_back(std::strtoul(text.c_str() + at, nullptr, 16));
    return out;
}

// The first window lies above the second.
bool above(unsigned long upper, unsigned long lower) {
    auto order = stacking();
    auto u = std::find(order.begin(), order.end(), upper);
    auto l = std::find(order.begin(), order.end(), lower);
    // The list runs bottom to top, so the later position is higher. For example, with the list
    // [before, panel], panel sits at index 1 and before at index 0, so above(panel, before) is
    // true. A window missing from the list is never above or below anything.
    return u != order.end() && l != order.end() && u > l;
}

// All windows share one size and position, so they overlap and stacking decides which one shows.
// Only ordinary windows ask for focus.
WindowSpec window_at(const std::string& label, bool keep_above) {
    WindowSpec spec;
    spec.label = label;
    spec.url = "/index.html";
    spec.title = label;
    spec.inner_size = std::pair{400.0, 200.0};
    spec.position = std::pair{300.0, 300.0};
    spec.always_on_top = keep_above;
    spec.focus = !keep_above;
    return spec;
}

} // namespace

TEST(KeepAbove, AWindowNoLongerKeptAboveCanBeCoveredAndComesBackOnTop) {
    Harness h;
    int code = h.run([&](Harness& h) {
        ASSERT_TRUE(h.shell.build_window(window_at("panel", true)).has_value());
        ASSERT_TRUE(h.shell.build_window(window_at("before", false)).has_value());
        unsigned long panel = 0, before = 0;
        // The ids are captured for the later steps. Because of the short-circuit, before is only
        // looked up once panel is nonzero.
        Harness::wait_until(
            [&] { return (panel = xid(h, "panel")) && (before = xid(h, "before")); },
            "both windows");
        Harness::wait_until([&] { return above(panel, before); },
                            "the kept-above window over a new ordinary one", 10s);

        h.shell.set_keep_above("panel", false);
        // Waits until the window manager itself has dropped _NET_WM_STATE_ABOVE, so the next
        // window is not built while the old state still holds.
        Harness::wait_until(
            [&] {
                auto state = run_process({"xprop", "-id", std::to_string(panel), "_NET_WM_STATE"});
                return state && state->success() &&
                       utf8_lossy(state->stdout_bytes).find("_NET_WM_STATE_ABOVE") ==
                           std::string::npos;
            },
            "the window no longer kept above", 10s);
        ASSERT_TRUE(h.shell.build_window(window_at("chooser", false)).has_value());
        unsigned long chooser = 0;
        Harness::wait_until([&] { return (chooser = xid(h, "chooser")) != 0; }, "the new window");
        Harness::wait_until([&] { return above(chooser, panel); },
                            "a new ordinary window over the window no longer kept above", 10s);

        h.shell.set_keep_above("panel", true);
        Harness::wait_until([&] { return above(panel, chooser) && above(panel, before); },
                            "the window kept above on top again", 10s);
    });
    // run() returns the harness's exit code, and 0 is expected.
    EXPECT_EQ(code, 0);
}
