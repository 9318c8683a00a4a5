// Panels on X11: the shell's GTK windows themselves become the toolbar and overlay panels
// through window-manager hints (keep above, sticky, out of the taskbar and pager, no
// decorations, and no focus for the toolbar). All of it runs on the main thread.
#include "app_handle.h"
#include "platform.h"
#include "platform/x11_desktop.h"

#include "platform/x11_platform.h"
#include "util/guarded.h"
#include "util/process.h"
#include "util/text.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gdk/gdkx.h>
#include <glib-object.h>
#include <glib-unix.h>
#include <glib.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

// X11 has no numbered window levels: the number only orders the program's own panels.
constexpr int TOP_PANEL_LEVEL = 1000;

// Where move_window last asked a window to be, in root pixels (a GdkPoint on the window).
constexpr const char* PLACED_AT = "mavu-placed-at";

using Panels = std::map<GtkWindow*, X11Desktop::Panel>;

int pixels(double v) {
    return static_cast<int>(std::lround(v));
}

void raise(GtkWindow* window) {
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(w);
}

bool mapped(GtkWindow* window) {
    return gtk_widget_get_mapped(GTK_WIDGET(window));
}

} // namespace

// Raw events come whatever window the press lands on and whoever holds a grab, and take
// nothing from that window: the press goes on to it as usual.
struct X11Desktop::PressWatch {
    X11Desktop* owner = nullptr;
    std::unique_ptr<_XDisplay, ConnectionCloser> connection;
    int xi_opcode = 0;
    guint source = 0;
    std::map<GtkWindow*, std::function<void()>> watchers;

    ~PressWatch() {
        if (source != 0) g_source_remove(source);
    }

    // The windows under the pointer now, from the root's child down to the deepest, by the
    // server's own choice (which honours input shapes).
    std::vector<::Window> windows_under_pointer() {
        Display* x = connection.get();
        std::vector<::Window> chain;
        ::Window current = DefaultRootWindow(x);
        for (;;) {
            ::Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (!XQueryPointer(x, current, &root, &child, &rx, &ry, &wx, &wy, &mask) ||
                child == 0)
                return chain;
            chain.push_back(child);
            current = child;
        }
    }

    // A popup of the program's own (a list a page opened) belongs to the panel that opened it.
    static bool own_popup(::Window window) {
        GdkWindow* g = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window);
        return g != nullptr && gdk_window_get_window_type(g) == GDK_WINDOW_TEMP;
    }

    void read() {
        Display* x = connection.get();
        bool pressed = false;
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == GenericEvent && event.xcookie.extension == xi_opcode &&
                event.xcookie.evtype == XI_RawButtonPress)
                pressed = true;
        }
        if (!pressed) return;
        // The handlers may change the panels: they run on a copy, each only while its panel
        // is still shown. With none shown, the pointer is not asked where it is.
        auto current = watchers;
        std::erase_if(current, [this](const auto& watcher) {
            return !owner->panels.contains(watcher.first) || !mapped(watcher.first);
        });
        if (current.empty()) return;
        auto under = windows_under_pointer();
        if (std::any_of(under.begin(), under.end(), own_popup)) return;
        for (auto& [window, on_press] : current) {
            if (!owner->panels.contains(window) || !mapped(window)) continue;
            GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
            if (g == nullptr || !GDK_IS_X11_WINDOW(g) ||
                std::find(under.begin(), under.end(), GDK_WINDOW_XID(g)) != under.end())
                continue;
            on_press();
        }
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        static_cast<PressWatch*>(data)->read();
        return G_SOURCE_CONTINUE;
    }

    // Nothing is watched where the server has no XInput 2.
    bool open() {
        connection.reset(XOpenDisplay(nullptr));
        if (!connection) return false;
        Display* x = connection.get();
        int event = 0, error = 0, major = 2, minor = 0;
        if (!XQueryExtension(x, "XInputExtension", &xi_opcode, &event, &error) ||
            XIQueryVersion(x, &major, &minor) != Success)
            return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
        XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
        XSync(x, False);
        source = g_unix_fd_add(ConnectionNumber(x), G_IO_IN,
                               guarded<on_readable, G_SOURCE_CONTINUE>, this);
        return true;
    }
};

namespace {

// Window managers lift a focused window that fills its monitor without decorations (the
// overlay) into a full-screen layer above every keep-above window, but keep a window above the
// one it is transient for: while an overlay is up, the toolbar is its transient.
void keep_toolbars_above_overlay(const Panels& panels) {
    GtkWindow* overlay = nullptr;
    for (const auto& [window, panel] : panels)
        if (panel.kind == PanelKind::Overlay && mapped(window)) overlay = window;
    for (const auto& [window, panel] : panels) {
        if (panel.kind != PanelKind::Toolbar) continue;
        if (gtk_window_get_transient_for(window) != overlay)
            gtk_window_set_transient_for(window, overlay);
    }
}

// Raises the visible panels from the lowest level up, so the toolbar ends above the overlay.
void restack(const Panels& panels) {
    keep_toolbars_above_overlay(panels);
    std::vector<std::pair<int, GtkWindow*>> order;
    for (const auto& [window, panel] : panels)
        if (mapped(window)) order.emplace_back(panel.level, window);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [level, window] : order)
        raise(window);
}

void place(X11Desktop& d, GtkWindow* window, const Rect& frame) {
    Rect r = screen_to_root(frame, d.main_root());
    gtk_window_move(window, pixels(r.x), pixels(r.y));
    gtk_window_resize(window, std::max(1, pixels(r.width)), std::max(1, pixels(r.height)));
}

void set_sticky(GtkWindow* window, unsigned behavior) {
    if (behavior & collection_behavior::CAN_JOIN_ALL_SPACES)
        gtk_window_stick(window);
    else
        gtk_window_unstick(window);
}

// What makes a window a panel. A window manager drops a window's states when it is hidden, so
// these are set again whenever the panel maps.
void apply_panel_hints(const X11Desktop& d, GtkWindow* window, const X11Desktop::Panel& panel) {
    bool toolbar = panel.kind == PanelKind::Toolbar;
    gtk_window_set_decorated(window, FALSE);
    // GTK pins a window that is not resizable to its first size; a panel is sized by its page
    // (and, without decorations, offers the user no border to drag).
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    set_sticky(window, panel.collection_behavior);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // The overlay stays in reach of the window switcher (which leaves out windows that skip
    // the taskbar): window mode has the user switch to the window to record, and back.
    gtk_window_set_skip_taskbar_hint(window,
                                     toolbar && d.activation_policy != ActivationPolicy::Regular);
    // The toolbar never takes the focus from the application being recorded; the overlay
    // takes it, as its page reads Escape and Enter.
    gtk_window_set_accept_focus(window, !toolbar);
    gtk_window_set_focus_on_map(window, !toolbar);
}

void on_panel_destroyed(GtkWidget* widget, gpointer data) {
    auto* d = static_cast<X11Desktop*>(data);
    auto* window = GTK_WINDOW(widget);
    if (auto it = d->panels.find(window); it != d->panels.end()) {
        // Its handle may still be held (the toolbar's slot): see destroyed_panels.
        d->destroyed_panels.emplace(window, it->second.frame);
        if (d->press_watch) d->press_watch->watchers.erase(window);
        g_object_ref(window);
        d->panels.erase(it);
    }
    g_signal_handlers_disconnect_by_data(widget, d);
    keep_toolbars_above_overlay(d->panels);
}

// A handle of a panel whose window is gone: nothing may reach the window through it.
bool destroyed(const X11Desktop& d, NativeWindow native) {
    return d.destroyed_panels.contains(static_cast<GtkWindow*>(native));
}

// A panel shown again (the shell's show of "toolbar" after a hide) comes back where it was and
// above the other panels; an overlay that maps puts the toolbar back above itself.
gboolean on_panel_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* d = static_cast<X11Desktop*>(data);
    auto it = d->panels.find(GTK_WINDOW(widget));
    if (it != d->panels.end()) {
        apply_panel_hints(*d, it->first, it->second);
        place(*d, it->first, it->second.frame);
        restack(d->panels);
    }
    return FALSE;
}

// The overlay's page reads Escape and Enter: whenever its window has the focus, so does the
// page, also when the focus comes back after the user switched windows.
gboolean on_overlay_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child != nullptr && gtk_window_get_focus(GTK_WINDOW(widget)) == nullptr)
        gtk_widget_grab_focus(child);
    return FALSE;
}

// A click on the overlay gives it the focus, whatever the window manager's focus rules.
// Connected to the page's view, which keeps its presses to itself; runs before it.
gboolean on_overlay_pressed(GtkWidget* view, GdkEventButton* event, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(view);
    if (GTK_IS_WINDOW(top) && !gtk_window_is_active(GTK_WINDOW(top)))
        gtk_window_present_with_time(GTK_WINDOW(top), event->time);
    return FALSE;
}

void clear_web_view_backgrounds(GtkWidget* widget, gpointer) {
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &clear);
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), clear_web_view_backgrounds, nullptr);
}

// ---- desktop icons

constexpr std::array DESKTOP_ICON_EXTENSIONS = {"ding@rastersoft.com", "desktop-icons@csoriano"};

bool running_gnome() {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktops == nullptr) return false;
    for (auto name : split_n(desktops, ':')) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "gnome") return true;
    }
    return false;
}

// Runs a desktop command with the program's standard streams and waits for it; whether it
// could start or succeeded does not matter to the caller.
void run_and_wait(const std::vector<std::string>& argv) {
    if (auto child = spawn_process(argv)) reap(child->pid);
}

std::vector<std::string> enabled_extensions() {
    auto listed = run_process({"gnome-extensions", "list", "--enabled"});
    if (!listed || !listed->success()) return {};
    std::vector<std::string> out;
    for (const auto& line : split_lines(listed->stdout_bytes))
        out.emplace_back(trim(line));
    return out;
}

} // namespace

X11Desktop::X11Desktop() = default;

X11Desktop::~X11Desktop() {
    for (const auto& [window, panel] : panels)
        g_signal_handlers_disconnect_by_data(window, this);
    for (const auto& [window, frame] : destroyed_panels)
        g_object_unref(window);
}

void X11Platform::set_activation_policy(ActivationPolicy policy) {
    auto& d = displays();
    d.activation_policy = policy;
    // Only the panels follow it: a "regular" application shows them in the taskbar.
    for (const auto& [window, panel] : d.panels)
        if (panel.kind == PanelKind::Toolbar)
            gtk_window_set_skip_taskbar_hint(window, policy != ActivationPolicy::Regular);
}

int X11Platform::shielding_window_level() {
    return TOP_PANEL_LEVEL;
}

NativeWindow X11Platform::make_panel(NativeWindow native, const PanelSpec& spec) {
    auto& d = displays();
    if (destroyed(d, native)) return native;
    GtkWindow* window = GTK_WINDOW(native);
    bool fresh = !d.panels.contains(window);
    auto& panel = d.panels[window];
    panel = X11Desktop::Panel{spec.kind, spec.level, spec.collection_behavior, spec.content_rect,
                              PanelSharing::Hidden};
    apply_panel_hints(d, window, panel);
    place(d, window, spec.content_rect);

    if (fresh) {
        X11Desktop* state = &d;
        g_signal_connect(window, "destroy", G_CALLBACK(guarded<on_panel_destroyed>), state);
        g_signal_connect(window, "map-event", G_CALLBACK(guarded<on_panel_mapped>), state);
        if (spec.kind == PanelKind::Overlay) {
            g_signal_connect(window, "focus-in-event", G_CALLBACK(guarded<on_overlay_focus_in>),
                             state);
            if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window)))
                g_signal_connect(view, "button-press-event",
                                 G_CALLBACK(guarded<on_overlay_pressed>), state);
        }
    }
    return native;
}

Rect X11Platform::panel_frame(NativeWindow native) {
    auto& d = displays();
    if (auto it = d.panels.find(static_cast<GtkWindow*>(native)); it != d.panels.end())
        return it->second.frame;
    if (auto it = d.destroyed_panels.find(static_cast<GtkWindow*>(native));
        it != d.destroyed_panels.end())
        return it->second;
    // Not a panel yet: where the program placed it, else where the window is now. A window just
    // shown may not be placed by the window manager yet (on a busy desktop for a good part of a
    // second), and until then it reports the corner of the screen.
    GtkWindow* window = GTK_WINDOW(native);
    int x = 0, y = 0, width = 0, height = 0;
    if (const auto* placed =
            static_cast<const GdkPoint*>(g_object_get_data(G_OBJECT(window), PLACED_AT))) {
        x = placed->x;
        y = placed->y;
    } else {
        gtk_window_get_position(window, &x, &y);
    }
    gtk_window_get_size(window, &width, &height);
    return root_to_screen(Rect{double(x), double(y), double(width), double(height)}, d.main_root());
}

int X11Platform::panel_level(NativeWindow native) {
    auto& d = displays();
    auto it = d.panels.find(static_cast<GtkWindow*>(native));
    return it == d.panels.end() ? 0 : it->second.level;
}

void X11Platform::set_panel_frame(NativeWindow native, const Rect& frame) {
    auto& d = displays();
    auto it = d.panels.find(static_cast<GtkWindow*>(native));
    if (it == d.panels.end()) return;
    it->second.frame = frame;
    place(d, it->first, frame);
}

void X11Platform::set_panel_top_left(NativeWindow native, double x, double y) {
    auto& d = displays();
    auto it = d.panels.find(static_cast<GtkWindow*>(native));
    if (it == d.panels.end()) return;
    Rect& f = it->second.frame;
    f.x = x;
    f.y = y - f.height;
    place(d, it->first, f);
}

// X11 cannot keep a window out of screen captures: the choice is only kept.
void X11Platform::set_panel_sharing(NativeWindow native, PanelSharing sharing) {
    auto& d = displays();
    if (auto it = d.panels.find(static_cast<GtkWindow*>(native)); it != d.panels.end())
        it->second.sharing = sharing;
}

void X11Platform::order_front(NativeWindow native) {
    auto& d = displays();
    auto it = d.panels.find(static_cast<GtkWindow*>(native));
    if (it == d.panels.end()) return;
    GtkWindow* window = it->first;
    gtk_widget_show(GTK_WIDGET(window));
    if (it->second.kind == PanelKind::Overlay) gtk_window_present(window);
    restack(d.panels);
}

void X11Platform::order_out(NativeWindow native) {
    auto& d = displays();
    auto it = d.panels.find(static_cast<GtkWindow*>(native));
    if (it == d.panels.end()) return;
    gtk_widget_hide(GTK_WIDGET(it->first));
    restack(d.panels);
}

// The panel is the shell's window: it is put away and forgotten here; the shell destroys it
// when the window is closed.
void X11Platform::close_panel(NativeWindow native) {
    auto& d = displays();
    auto it = d.panels.find(static_cast<GtkWindow*>(native));
    if (it == d.panels.end()) return;
    GtkWindow* window = it->first;
    d.panels.erase(it);
    g_signal_handlers_disconnect_by_data(window, static_cast<X11Desktop*>(&d));
    gtk_widget_hide(GTK_WIDGET(window));
    restack(d.panels);
}

void X11Platform::move_window(NativeWindow native, double x, double y) {
    const Rect main = displays().main_root();
    auto* placed = g_new(GdkPoint, 1);
    *placed = GdkPoint{pixels(main.x + x), pixels(main.y + y)};
    g_object_set_data_full(G_OBJECT(native), PLACED_AT, placed, g_free);
    gtk_window_move(static_cast<GtkWindow*>(native), placed->x, placed->y);
}

void X11Platform::watch_presses_outside(NativeWindow native, std::function<void()> on_press) {
    auto& d = displays();
    if (destroyed(d, native)) return;
    if (!d.press_watch) {
        auto watch = std::make_unique<X11Desktop::PressWatch>();
        watch->owner = &d;
        if (!watch->open()) return;
        d.press_watch = std::move(watch);
    }
    d.press_watch->watchers[static_cast<GtkWindow*>(native)] = std::move(on_press);
}

void X11Platform::clear_backgrounds(NativeWindow native) {
    if (destroyed(displays(), native)) return;
    GtkWidget* window = GTK_WIDGET(native);
    // An RGBA visual can only be had before the window is realized; the shell gives one to
    // the windows it builds transparent.
    if (!gtk_widget_get_realized(window))
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    clear_web_view_backgrounds(window, nullptr);
}

void X11Platform::set_collection_behavior(NativeWindow native, unsigned behavior) {
    auto& d = displays();
    if (destroyed(d, native)) return;
    if (auto it = d.panels.find(static_cast<GtkWindow*>(native)); it != d.panels.end())
        it->second.collection_behavior = behavior;
    set_sticky(GTK_WINDOW(native), behavior);
}

// GNOME draws desktop icons either through Nautilus's setting or through a Shell extension;
// both are switched here. An extension is switched back on only if this program switched it off.
void X11Platform::set_desktop_content_hidden(bool hidden) {
    if (!running_gnome()) return;
    auto& d = displays();
    run_and_wait({"gsettings", "set", "org.gnome.desktop.background", "show-desktop-icons",
                  hidden ? "false" : "true"});
    if (hidden) {
        for (const auto& uuid : enabled_extensions()) {
            if (std::find(DESKTOP_ICON_EXTENSIONS.begin(), DESKTOP_ICON_EXTENSIONS.end(), uuid) ==
                DESKTOP_ICON_EXTENSIONS.end())
                continue;
            run_and_wait({"gnome-extensions", "disable", uuid});
            d.desktop_icons_switched_off.push_back(uuid);
        }
    } else {
        for (const auto& uuid : d.desktop_icons_switched_off)
            run_and_wait({"gnome-extensions", "enable", uuid});
        d.desktop_icons_switched_off.clear();
    }
}
