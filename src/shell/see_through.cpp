#include "shell/see_through.h"

namespace shell {

GObjectPtr<WebKitSettings> own_page_settings(bool) {
    // The program's small pages draw fine without GL, which roughly halves the web process's
    // memory and speeds up start-up.
    auto settings = adopt(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

void make_see_through(GtkWindow* window, WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(window);
    // The visual must be set before the window is realized.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
        gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
}

} // namespace shell
