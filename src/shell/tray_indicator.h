// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) with a menu of plain items.
#pragma once

#include "app_handle.h"
#include "shell/gobject_ptr.h"

#include <expected>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <string>

namespace shell {

// Main thread only.
class Tray {
public:
    // The indicator shows the image and the menu; the host opens the menu on any click, so the
    // left-click setting needs nothing. Hosts do not tint a template image in the panel's
    // colours: it is shown as for_any_panel makes it.
    static std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec);

    // A template image (only its alpha counts) as one that shows on dark and light panels
    // alike: a white figure inside a black outline, no larger than panels show it.
    static Image for_any_panel(const Image& template_image);
    ~Tray();

    void set_item(const std::string& id, bool enabled, const std::string& title);
    void set_title(const std::string& title);

private:
    Tray() = default;
    static void on_item_activated(GtkMenuItem* item, gpointer tray);

    GObjectPtr<GtkWidget> menu_;
    GObjectPtr<GObject> indicator_; // released before the menu it shows
    std::map<std::string, GtkWidget*> items_;
    std::map<GtkWidget*, std::string> ids_;
    std::function<void(const std::string&)> on_menu_event_;
};

} // namespace shell
