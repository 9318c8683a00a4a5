/*
 * Checks how X11Platform turns GTK windows into toolbar and overlay panels: where frames land on
 * the root window, which window-manager states and stacking order they get, which one takes focus,
 * and how closed or destroyed panels are treated. Panel frames count up from the bottom of the
 * primary monitor, so a frame y of 800 with height 60 on a 900-tall screen lands at root y 900 -
 * 860 = 40. Outcomes are read back through the DesktopSession helpers, with settle() polling
 * because the window manager acts asynchronously.
 */
#include "desktop_session.h"

namespace {

// On the default 1440x900 screen this frame sits at root {280, 40}.
const Rect TOOLBAR_FRAME{280, 800, 860, 60};

class Panels : public DesktopSession {
protected:
    X11Platform platform;

    // The shell builds the toolbar window without focus on map, and not resizable.
    GtkWindow* toolbar(bool with_web_view = false) {
        // Starts at 300x200; make_panel must resize it to the frame's 860x60, which the checks see
        // through root geometry.
        GtkWindow* w = shown_window(300, 200, with_web_view, /*focus_on_map=*/false);
        gtk_window_set_resizable(w, FALSE); // as the toolbar is configured
        // Level 1000 here against 999 for the overlay; the stacking checks expect the toolbar
        // higher.
        platform.make_panel(w, PanelSpec{PanelKind::Toolbar, TOOLBAR_FRAME, 1000,
                                         collection_behavior::CAN_JOIN_ALL_SPACES, true});
        platform.clear_backgrounds(w);
        platform.order_front(w);
        return w;
    }

    GtkWindow* overlay() {
        GtkWindow* w = shown_window(1440, 900);
        gtk_window_set_decorated(w, FALSE);
        platform.make_panel(w, PanelSpec{PanelKind::Overlay,
                                         {0, 0, 1440, 900},
                                         999,
                                         collection_behavior::CAN_JOIN_ALL_SPACES,
                                         false});
        platform.order_front(w);
        return w;
    }

    // True only once the window is viewable and its contents sit exactly at root, so settle()
    // keeps polling through intermediate window-manager moves.
    bool at(GtkWindow* w, const Rect& root) { return mapped(w) && root_geometry(w) == root; }
};

} // namespace

TEST_F(Panels, ToolbarFloatsOnEveryWorkspaceOutOfTheWayAndWithoutFocus) {
    GtkWindow* w = toolbar(/*with_web_view=*/true);
    EXPECT_TRUE(settle([&] {
        // TOOLBAR_FRAME flipped on the 900-tall screen: 900 - (800 + 60) = 40.
        return at(w, {280, 40, 860, 60});
    })) << "at "
        << root_geometry(w).x << "," << root_geometry(w).y;
    for (const char* state :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_TRUE(settle([&] { return has_state(w, state); })) << state;
    }
    EXPECT_TRUE(settle([&] { return on_all_workspaces(w); }));
    // False only when the WM hints carry InputHint with input off, which keeps keyboard focus away
    // from the toolbar.
    EXPECT_FALSE(accepts_input(w));
    EXPECT_FALSE(gtk_window_get_decorated(w));
    EXPECT_NE(active_window(), xid(w));

    // The web view draws no background.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w));
    // The window's child is the box built by shown_window, and the box's first child is the web
    // view.
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    // Starts as opaque white, so an alpha of 0 afterwards proves the getter wrote a transparent
    // colour.
    GdkRGBA color{1, 1, 1, 1};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(children->data), &color);
    // Frees only the list, not the widgets it points to.
    g_list_free(children);
    EXPECT_EQ(color.alpha, 0.0);
    EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(w)));
}

TEST_F(Panels, FramesAnswerAtOnceAndReachTheWindow) {
    GtkWindow* w = toolbar();
    EXPECT_EQ(platform.panel_frame(w), TOOLBAR_FRAME);

    platform.set_panel_top_left(w, 100, 500);
    // Top-left y 500 with height 60 gives frame y 500 - 60 = 440, answered at once before the
    // window manager moves anything.
    EXPECT_EQ(platform.panel_frame(w), (Rect{100, 440, 860, 60}));
    // Root y is 900 - 500 = 400.
    EXPECT_TRUE(settle([&] { return at(w, {100, 400, 860, 60}); }));

    platform.set_panel_frame(w, {100, 240, 400, 260});
    EXPECT_EQ(platform.panel_frame(w), (Rect{100, 240, 400, 260}));
    // 900 - (240 + 260) = 400, so the new size keeps the top edge at root y 400.
    EXPECT_TRUE(settle([&] { return at(w, {100, 400, 400, 260}); }));
}

TEST_F(Panels, PanelsCountFromThePrimaryMonitor) {
    // Primary p is 720x600 at root (720, 300), so its bottom edge is at root y 900.
    xrandr({"--setmonitor", "*p", "720/190x600/160+720+300", "none"});
    GtkWindow* w = shown_window();
    platform.make_panel(w, PanelSpec{PanelKind::Toolbar,
                                     {100, 500, 400, 60},
                                     1000,
                                     collection_behavior::CAN_JOIN_ALL_SPACES,
                                     true});
    // x is 720 + 100 = 820, and y is 900 - (500 + 60) = 340.
    EXPECT_TRUE(settle([&] { return at(w, {820, 340, 400, 60}); }));

    // An overlay the shell placed over the monitor left of the primary keeps its place when
    // it becomes a panel with the frame read from it.
    GtkWidget* over = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(over), FALSE);
    // Root (0, 0) lies left of the primary monitor.
    gtk_window_move(GTK_WINDOW(over), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(over), 720, 300);
    gtk_widget_show(over);
    keep(GTK_WINDOW(over));
    Rect frame = platform.panel_frame(over);
    // x is 0 - 720 = -720, and y is 900 - (0 + 300) = 600.
    EXPECT_EQ(frame, (Rect{-720, 600, 720, 300}));
    platform.make_panel(over, PanelSpec{PanelKind::Overlay, frame, 999,
                                        collection_behavior::CAN_JOIN_ALL_SPACES, false});
    platform.order_front(over);
    // Using the frame read back must leave the window exactly where it already was.
    EXPECT_TRUE(settle([&] { return at(GTK_WINDOW(over), {0, 0, 720, 300}); }));
}

TEST_F(Panels, OverlayTakesTheFocusAndStaysBelowTheToolbar) {
    GtkWindow* bar = toolbar();
    ASSERT_TRUE(settle([&] { return at(bar, {280, 40, 860, 60}); }));
    GtkWindow* over = overlay();

    EXPECT_TRUE(settle([&] { return active_window() == xid(over); })) << "overlay not focused";
    EXPECT_TRUE(accepts_input(over));
    EXPECT_TRUE(settle([&] {
        // Indices count from the bottom, so the toolbar must be listed higher; o >= 0 stops a
        // missing overlay from letting any listed toolbar pass.
        int o = stacking_index(over), b = stacking_index(bar);
        return o >= 0 && b > o;
    })) << "toolbar not above the overlay";
    EXPECT_TRUE(settle([&] { return has_state(over, "_NET_WM_STATE_ABOVE"); }));
    // panel_level answers the level given in the spec.
    EXPECT_EQ(platform.panel_level(over), 999);
}

// What the shell does for the "toolbar" window's hide, then show and focus.
TEST_F(Panels, ToolbarShownAgainComesBackInPlaceAboveTheOverlay) {
    GtkWindow* bar = toolbar();
    ASSERT_TRUE(settle([&] { return at(bar, {280, 40, 860, 60}); }));
    // Frame y becomes 700 - 60 = 640 and root y 900 - 700 = 200, where the toolbar must reappear
    // after hide and show.
    platform.set_panel_top_left(bar, 300, 700);
    GtkWindow* over = overlay();
    ASSERT_TRUE(settle([&] { return active_window() == xid(over); }));

    gtk_widget_hide(GTK_WIDGET(bar));
    ASSERT_TRUE(settle([&] { return !mapped(bar); }));

    gtk_widget_show(GTK_WIDGET(bar));
    // present asks for focus, yet the toolbar must still not become the active window.
    gtk_window_present(bar);
    EXPECT_TRUE(settle([&] { return at(bar, {300, 200, 860, 60}); }));
    EXPECT_TRUE(settle([&] { return stacking_index(bar) > stacking_index(over); }));
    EXPECT_TRUE(settle([&] { return has_state(bar, "_NET_WM_STATE_ABOVE"); }));
    EXPECT_TRUE(settle([&] { return on_all_workspaces(bar); }));
    EXPECT_NE(active_window(), xid(bar));
}

TEST_F(Panels, ActivationPolicyPutsPanelsInTheTaskbar) {
    GtkWindow* w = toolbar();
    ASSERT_TRUE(settle([&] { return has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"); }));
    // Regular clears SKIP_TASKBAR on existing panels, and Accessory sets it again.
    platform.set_activation_policy(ActivationPolicy::Regular);
    EXPECT_TRUE(settle([&] { return !has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"); }));
    platform.set_activation_policy(ActivationPolicy::Accessory);
    EXPECT_TRUE(settle([&] { return has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"); }));
}

TEST_F(Panels, ClosedAndDestroyedPanelsAreLeftAlone) {
    GtkWindow* over = overlay();
    ASSERT_TRUE(settle([&] { return mapped(over); }));
    platform.order_out(over);
    platform.close_panel(over);
    ASSERT_TRUE(settle([&] { return !mapped(over); }));
    platform.order_front(over);
    // Pumps once instead of settling, because the check is that nothing maps and there is no
    // condition to wait for.
    pump();
    EXPECT_FALSE(mapped(over)) << "a closed panel came back";

    // A panel whose window is gone: later requests for it are skipped.
    GtkWindow* bar = toolbar();
    // Dropped from the fixture's list first so TearDown does not destroy it a second time.
    forget(bar);
    gtk_widget_destroy(GTK_WIDGET(bar));
    pump();
    // These calls get a pointer to freed memory; each must return without acting, and panel_level
    // answers 0.
    platform.set_panel_top_left(bar, 1, 2);
    platform.order_front(bar);
    platform.order_out(bar);
    platform.close_panel(bar);
    EXPECT_EQ(platform.panel_level(bar), 0);
}

TEST_F(Panels, ADestroyedPanelsHandleAnswersItsLastFrameAndReachesNothing) {
    GtkWindow* bar = toolbar();
    platform.set_panel_top_left(bar, 100, 500);
    forget(bar);
    gtk_widget_destroy(GTK_WIDGET(bar));
    pump();

    // The window's memory is not read: the panel answers the frame it had last.
    EXPECT_EQ(platform.panel_frame(bar), (Rect{100, 440, 860, 60}));
    // Neither call may reach the destroyed window.
    platform.set_collection_behavior(bar, collection_behavior::MANAGED);
    platform.clear_backgrounds(bar);
    // make_panel hands back the same handle but does not register it again, as the level of 0
    // below shows.
    EXPECT_EQ(platform.make_panel(bar, PanelSpec{PanelKind::Toolbar, TOOLBAR_FRAME, 1000,
                                                 collection_behavior::CAN_JOIN_ALL_SPACES, true}),
              static_cast<NativeWindow>(bar));
    EXPECT_EQ(platform.panel_level(bar), 0) << "a destroyed window became a panel again";
    EXPECT_EQ(platform.panel_frame(bar), (Rect{100, 440, 860, 60}));

    // Windows made later never share its handle.
    GtkWindow* next = toolbar();
    // The new toolbar has a distinct handle and starts from its own frame, not the destroyed
    // one's.
    EXPECT_NE(next, bar);
    EXPECT_EQ(platform.panel_frame(next), TOOLBAR_FRAME);
}

TEST_F(Panels, CollectionBehaviorSticksOrUnsticks) {
    GtkWindow* w = shown_window();
    platform.set_collection_behavior(w, collection_behavior::CAN_JOIN_ALL_SPACES);
    // on_all_workspaces accepts either the sticky state or the all-desktops number.
    EXPECT_TRUE(settle([&] { return on_all_workspaces(w); }));
    platform.set_collection_behavior(w, collection_behavior::MANAGED);
    EXPECT_TRUE(settle([&] { return !on_all_workspaces(w); }));
}

// The toolbar keeps its place while overlays open and close, over its own monitor and over
// another one.
TEST_F(Panels, ToolbarStaysInPlaceWhileOverlaysComeAndGo) {
    // Two side-by-side 720x900 monitors, neither starred as primary.
    xrandr({"--setmonitor", "Left", "720/190x900/240+0+0", "none"});
    xrandr({"--setmonitor", "Right", "720/190x900/240+720+0", "none"});
    GtkWindow* bar = toolbar();
    platform.set_panel_frame(bar, {100, 700, 500, 60});
    // Frame y 700 with height 60 on 900-tall monitors gives root y 900 - 760 = 140.
    const Rect in_place{100, 140, 500, 60};
    ASSERT_TRUE(settle([&] { return at(bar, in_place); }));
    // Overlays come up over Left, then Right, then Left again, one at a time.
    for (Rect over_frame : {Rect{0, 0, 720, 900}, Rect{720, 0, 720, 900}, Rect{0, 0, 720, 900}}) {
        SCOPED_TRACE(over_frame.x);
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        // Places the window over that monitor before it becomes a panel.
        gtk_window_move(GTK_WINDOW(w), int(over_frame.x), 0);
        gtk_window_set_default_size(GTK_WINDOW(w), 720, 900);
        gtk_widget_show(w);
        keep(GTK_WINDOW(w));
        platform.make_panel(w, PanelSpec{PanelKind::Overlay, over_frame, 999,
                                         collection_behavior::CAN_JOIN_ALL_SPACES, false});
        platform.order_front(w);
        ASSERT_TRUE(settle([&] { return active_window() == xid(GTK_WINDOW(w)); }));
        ASSERT_TRUE(settle([&] { return stacking_index(bar) > stacking_index(GTK_WINDOW(w)); }));
        // Long enough for a window manager's move to show.
        settle([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(root_geometry(bar), in_place) << "with the overlay up";
        platform.order_out(w);
        platform.close_panel(w);
        // Dropped from the fixture's list before destruction so TearDown does not destroy it
        // again.
        forget(GTK_WINDOW(w));
        gtk_widget_destroy(w);
        settle([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(root_geometry(bar), in_place) << "after the overlay";
    }
}
