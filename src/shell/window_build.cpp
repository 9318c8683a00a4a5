// Building a window: the address of its page, its web view, the toplevel with what the spec
// asks of it, and the signals the shell follows.
#include "app_handle.h"
#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/see_through.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "util/guarded.h"

#include <cmath>
#include <expected>
#include <fmt/core.h>
#include <glib-object.h>
#include <glib.h>
#include <memory>
#include <string>
#include <utility>

using shell::ShellWindow;

namespace {

// A remote page as given, once it is a valid address; else the program's own page.
std::expected<std::string, std::string> page_address(const WindowSpec& spec) {
    if (!spec.remote) return shell::app_page_url(spec.url);
    GError* raw = nullptr;
    if (!g_uri_is_valid(spec.url.c_str(), G_URI_FLAGS_NONE, &raw))
        return std::unexpected(fmt::format("invalid url `{}`: {}", spec.url, gerror_text(raw)));
    return spec.url;
}

int pixels(double v) {
    return static_cast<int>(std::lround(v));
}

// The window manager offers no resizing; GTK's own "not resizable" would pin the window to its
// content's size, which a web view does not have, and block the panel layer from sizing the
// window to its page.
void offer_no_resizing(GtkWidget* widget, gpointer) {
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE));
}

// What the spec asks of the toplevel besides its place: frame, stacking, taskbar, sizes, focus.
void apply_window_hints(GtkWindow* window, const WindowSpec& spec) {
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_keep_above(window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    if (!spec.resizable)
        g_signal_connect(window, "realize", G_CALLBACK(guarded<offer_no_resizing>), nullptr);
    if (spec.inner_size)
        gtk_window_set_default_size(window, pixels(spec.inner_size->first),
                                    pixels(spec.inner_size->second));
    if (spec.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = pixels(spec.min_size->first);
        geometry.min_height = pixels(spec.min_size->second);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (!spec.focus) gtk_window_set_focus_on_map(window, FALSE);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // The handlers may close windows themselves; they run on a copy.
    auto handlers = window->close_handlers;
    for (auto& handler : handlers)
        handler();
    return FALSE; // the close goes ahead
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->owner->forget_window(window);
}

gboolean no_context_menu() {
    return TRUE;
}

// The web view takes its tooltip's text from the element under the pointer only when the pointer
// moves. A click that comes right after the pointer arrived redraws the control for its new
// state (Pause becomes Resume), yet the tooltip would still show the words read on arrival. So
// after a press the view shows no tooltip until the pointer really moves again; until then the
// view holds where it was pressed.
constexpr const char* TOOLTIP_HELD_AT = "mavu-tooltip-held-at";

gboolean hold_tooltip(GtkWidget* view, GdkEventButton* event, gpointer) {
    auto* at = g_new(GdkPoint, 1);
    *at = GdkPoint{static_cast<int>(event->x_root), static_cast<int>(event->y_root)};
    g_object_set_data_full(G_OBJECT(view), TOOLTIP_HELD_AT, at, g_free);
    return FALSE;
}

gboolean release_tooltip_on_motion(GtkWidget* view, GdkEventMotion* event, gpointer) {
    auto* at = static_cast<GdkPoint*>(g_object_get_data(G_OBJECT(view), TOOLTIP_HELD_AT));
    // A motion event the toolkit makes up on a redraw leaves the pointer where it was.
    if (at == nullptr || (static_cast<int>(event->x_root) == at->x &&
                          static_cast<int>(event->y_root) == at->y))
        return FALSE;
    g_object_set_data(G_OBJECT(view), TOOLTIP_HELD_AT, nullptr);
    return FALSE;
}

gboolean withhold_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
    if (g_object_get_data(G_OBJECT(view), TOOLTIP_HELD_AT) == nullptr) return FALSE;
    g_signal_stop_emission_by_name(view, "query-tooltip"); // the view's own answer is stale
    return FALSE;
}

} // namespace

std::expected<void, std::string> Shell::Impl::build_window_here(const WindowSpec& spec) {
    if (!app || !web_context) return std::unexpected("the application is not running");
    if (windows.contains(spec.label))
        return std::unexpected(
            fmt::format("a window with the label `{}` already exists", spec.label));
    auto uri = page_address(spec);
    if (!uri) return std::unexpected(uri.error());

    auto owned = std::make_unique<ShellWindow>();
    ShellWindow& w = *owned;
    w.owner = this;
    w.label = spec.label;
    w.own_pages_only = !spec.remote;
    attach_bridge(w);
    w.view = new_web_view(w, spec.transparent);
    w.window = new_toplevel(spec, w.view);
    watch_window(w);

    windows.emplace(spec.label, std::move(owned));
    labels.lock()->insert(spec.label);
    shell::track_page_loads(w);
    webkit_web_view_load_uri(w.view, uri->c_str());
    if (spec.visible) {
        if (spec.focus)
            gtk_window_present(w.window);
        else
            gtk_widget_show(GTK_WIDGET(w.window));
    }
    return {};
}

WebKitWebView* Shell::Impl::new_web_view(const ShellWindow& w, bool transparent) {
    // The program's own pages share one web process; remote pages get their own.
    WebKitWebView* related = nullptr;
    if (w.own_pages_only)
        for (auto& [label, other] : windows)
            if (other->own_pages_only) {
                related = other->view;
                break;
            }
    WebKitSettings* settings =
        transparent ? see_through_page_settings.get() : own_page_settings.get();
    gpointer view = nullptr;
    if (related != nullptr)
        view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                            "user-content-manager", w.content.get(), nullptr);
    else if (w.own_pages_only)
        view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "settings",
                            settings, "user-content-manager", w.content.get(), nullptr);
    else
        view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                            "user-content-manager", w.content.get(), nullptr);
    return WEBKIT_WEB_VIEW(view);
}

GtkWindow* Shell::Impl::new_toplevel(const WindowSpec& spec, WebKitWebView* view) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_application(window, app.get());
    gtk_window_set_title(window, spec.title.c_str());
    if (spec.transparent) shell::make_see_through(window, view);
    apply_window_hints(window, spec);
    if (spec.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    else if (spec.position)
        options.platform->move_window(window, spec.position->first, spec.position->second);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    return window;
}

void Shell::Impl::watch_window(ShellWindow& w) {
    g_signal_connect(w.window, "delete-event", G_CALLBACK(guarded<on_delete_event>), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(guarded<on_window_destroyed>), &w);
    watch_loads(w);
    if (w.own_pages_only)
        // No reload or inspector on the program's own pages.
        g_signal_connect(w.view, "context-menu", G_CALLBACK((guarded<no_context_menu, TRUE>)),
                         nullptr);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(guarded<hold_tooltip>), nullptr);
    g_signal_connect(w.view, "motion-notify-event", G_CALLBACK(guarded<release_tooltip_on_motion>),
                     nullptr);
    g_signal_connect(w.view, "query-tooltip", G_CALLBACK(guarded<withhold_tooltip>), nullptr);
}
