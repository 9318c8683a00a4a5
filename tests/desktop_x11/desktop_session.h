// A test's view of the X server the layer works on: GTK for the windows under test, a plain
// Xlib connection to read back what the window manager and the server made of them.
#pragma once

#include "platform/x11_desktop.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <gdk/gdkx.h>
#include <string>
#include <thread>
#include <vector>
#include <webkit2/webkit2.h>

class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
        x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
    }
    void TearDown() override {
        for (GtkWidget* w : windows_)
            gtk_widget_destroy(w);
        pump();
        if (x) XCloseDisplay(x);
    }

    // Runs the main loop until the condition holds (false after the time limit).
    template <class Pred>
    bool settle(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            pump();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void pump() {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        gdk_display_sync(gdk_display_get_default());
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
    }

    // A shown toplevel, as the shell builds one; with a web view nested inside when asked.
    GtkWindow* shown_window(int width = 400, int height = 300, bool with_web_view = false,
                            bool focus_on_map = true) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        windows_.push_back(w);
        gtk_window_set_focus_on_map(GTK_WINDOW(w), focus_on_map);
        gtk_window_set_default_size(GTK_WINDOW(w), width, height);
        if (with_web_view) {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_container_add(GTK_CONTAINER(w), box);
            gtk_box_pack_start(GTK_BOX(box), webkit_web_view_new(), TRUE, TRUE, 0);
        }
        gtk_widget_show_all(w);
        EXPECT_TRUE(settle([&] { return mapped(GTK_WINDOW(w)); }));
        return GTK_WINDOW(w);
    }

    // Destroyed at the end of the test.
    void keep(GtkWindow* w) { windows_.push_back(GTK_WIDGET(w)); }
    void forget(GtkWindow* w) { std::erase(windows_, GTK_WIDGET(w)); }

    ::Window xid(GtkWindow* w) {
        return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
    }

    bool mapped(GtkWindow* w) {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        if (!g) return false;
        XWindowAttributes a{};
        return XGetWindowAttributes(x, xid(w), &a) && a.map_state == IsViewable;
    }

    std::vector<::Window> window_list(::Window of, const char* property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<::Window> out;
        if (XGetWindowProperty(x, of, XInternAtom(x, property, False), 0, 1024, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
            data) {
            if (format == 32) {
                auto* items = reinterpret_cast<unsigned long*>(data);
                out.assign(items, items + count);
            }
            XFree(data);
        }
        return out;
    }

    // Names of the window's _NET_WM_STATE atoms.
    std::vector<std::string> net_wm_state(GtkWindow* w) {
        std::vector<std::string> out;
        for (::Window atom : window_list(xid(w), "_NET_WM_STATE")) {
            char* name = XGetAtomName(x, atom);
            out.emplace_back(name);
            XFree(name);
        }
        return out;
    }
    bool has_state(GtkWindow* w, const std::string& state) {
        auto s = net_wm_state(w);
        return std::find(s.begin(), s.end(), state) != s.end();
    }

    // Sticky: some window managers say so in the state, others with the all-desktops number.
    bool on_all_workspaces(GtkWindow* w) {
        auto desktop = window_list(xid(w), "_NET_WM_DESKTOP");
        return has_state(w, "_NET_WM_STATE_STICKY") ||
               (!desktop.empty() && static_cast<std::uint32_t>(desktop.front()) == 0xFFFFFFFFu);
    }

    bool accepts_input(GtkWindow* w) {
        XWMHints* hints = XGetWMHints(x, xid(w));
        bool input = !hints || !(hints->flags & InputHint) || hints->input;
        if (hints) XFree(hints);
        return input;
    }

    // Where the window's contents are on the root window.
    Rect root_geometry(GtkWindow* w) {
        XWindowAttributes a{};
        XGetWindowAttributes(x, xid(w), &a);
        int rx = 0, ry = 0;
        ::Window child;
        XTranslateCoordinates(x, xid(w), DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
        return {double(rx), double(ry), double(a.width), double(a.height)};
    }

    // Position in the window manager's stacking order, bottom first; -1 when not listed.
    int stacking_index(GtkWindow* w) {
        auto order = window_list(DefaultRootWindow(x), "_NET_CLIENT_LIST_STACKING");
        auto it = std::find(order.begin(), order.end(), xid(w));
        return it == order.end() ? -1 : static_cast<int>(it - order.begin());
    }

    ::Window active_window() {
        auto active = window_list(DefaultRootWindow(x), "_NET_ACTIVE_WINDOW");
        return active.empty() ? 0 : active.front();
    }

    static void xrandr(std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        auto r = run_process(args);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_TRUE(r->success()) << r->stderr_bytes;
    }

    DisplayId atom(const char* name) { return static_cast<DisplayId>(XInternAtom(x, name, False)); }

    Display* x = nullptr;

private:
    std::vector<GtkWidget*> windows_;
};
