// The toolbar panel against the window manager's close: the real shell, the program's own
// panel layer and commands, on the test desktop.
#include "config.h"
#include "page_bridge/dispatcher.h"
#include "panels/macos.h"
#include "platform/x11_platform.h"
#include "runtime.h"
#include "shell_harness.h"
#include "state.h"
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

using nlohmann::json;

namespace {

constexpr int SCREEN_HEIGHT = 900; // run-under-x's screen

// What a window manager sends when the user closes a window (its Close menu entry, a taskbar
// button, `wmctrl -c`), sent from a connection of its own.
void send_wm_delete(unsigned long xid) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, xid, False, NoEventMask, &event);
    XCloseDisplay(display);
}

} // namespace

TEST(ToolbarClose, AWindowManagerCloseHidesThePanelAndShowRecorderBringsItBackInPlace) {
    const Config config = default_config();
    state::AppState state;
    ThreadRuntime runtime;
    Harness h;
    App app{state, h.shell, h.platform, runtime, config};
    // The test page's reports, and the program's own commands for everything else.
    h.shell.set_invoke_handler([&](Invocation call) {
        if (call.command != "report") return invoke_handler(app, std::move(call));
        h.reports.add(call.args);
        call.respond(nullptr);
        return true;
    });
    h.on_setup = [&](Harness&) { macos::configure_macos_window(app); };

    int code = h.run([&](Harness& h) {
        h.reports.wait_for("loaded:/index.html");
        // Away from where it started, so that coming back in place shows.
        json moved =
            h.page_result("toolbar", "window.mavuShell.invoke('move_panel', { x: 500, y: 700 })");
        ASSERT_FALSE(moved.contains("error")) << moved.dump();
        WindowGeometry g;
        Harness::wait_until([&] { return (g = h.geometry("toolbar")).mapped && g.x == 500; },
                            "the panel moved");
        EXPECT_EQ(g.y, SCREEN_HEIGHT - 700);

        unsigned long xid = 0;
        h.shell.run_on_main_sync([&] {
            auto window = h.shell.native_window("toolbar");
            ASSERT_TRUE(window.has_value());
            xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(*window)));
        });
        send_wm_delete(xid);
        Harness::wait_until([&] { return !h.geometry("toolbar").mapped; }, "the panel hidden");
        EXPECT_TRUE(h.shell.window_exists("toolbar"));

        h.shell.run_on_main_sync([&] { tray::on_tray_menu_event(app, "open_toolbar"); });
        Harness::wait_until(
            [&] {
                g = h.geometry("toolbar");
                return g.mapped && g.x == 500 && g.y == SCREEN_HEIGHT - 700;
            },
            "the panel shown again where it was");

        // The answer is the frame the panel really has.
        json position = h.page_result("toolbar", "window.mavuShell.invoke('get_panel_position')");
        EXPECT_EQ(position["value"], json::array({g.x, SCREEN_HEIGHT - g.y})) << position.dump();
    });
    EXPECT_EQ(code, 0);
}
