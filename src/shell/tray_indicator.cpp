/*
 * Writes the tray image as a PNG in the user's cache folder, builds a GTK menu from the spec and
 * hands both to an Ayatana AppIndicator. Tray::create writes the icon first, then adds one menu
 * item per spec entry, keyed both ways: items_ maps id to widget for set_item, ids_ maps widget to
 * id for activation. Each item's activate signal carries the Tray pointer, and on_item_activated
 * turns the widget back into its id for on_menu_event_. The destructor disconnects those handlers;
 * set_item and set_title change the live menu and indicator.
 */
#include "shell/tray_indicator.h"

#include "app_handle.h"
#include "image.h"
#include "shell/gobject_ptr.h"
#include "util/guarded.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/core.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>
#include <glib.h>
#include <libayatana-appindicator/app-indicator.h>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace shell {

namespace {

constexpr const char* INDICATOR_ID = "mavu-recorder";
constexpr const char* ICON_NAME = "mavu-recorder-tray";
constexpr std::uint32_t LARGEST_SHOWN = 48;

// The indicator names its image by file: write it where the host can read it. The cache folder
// is the user's own and keeps one file, replaced on every start.
std::expected<std::filesystem::path, std::string> write_icon(const Image& image) {
    // The pixel buffer must hold exactly four bytes per pixel, so a 16x16 image needs 1024 bytes;
    // a zero side or a size mismatch is refused before anything is written.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected("the tray image is empty");
    std::filesystem::path dir =
        std::filesystem::path(g_get_user_cache_dir()) / "mavu-recorder" / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

    // The pixbuf reads the image's bytes in place, and its null destroy function leaves them owned
    // by the image, which outlives it here.
    auto pixbuf = adopt(gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
    std::filesystem::path file = dir / (std::string(ICON_NAME) + ".png");
    // Saving to a name unique to this process, then renaming over the final file, means the host
    // never reads a half-written image and two instances never share a partial file.
    std::filesystem::path partial = dir / fmt::format(".{}.{}.png", ICON_NAME, ::getpid());
    GError* raw = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), partial.c_str(), "png", &raw, nullptr)) {
        GErrorPtr error(raw);
        return std::unexpected(fmt::format("cannot write the tray image: {}", error->message));
    }
    std::filesystem::rename(partial, file, ec);
    if (ec) return std::unexpected(fmt::format("cannot write the tray image: {}", ec.message()));
    // The folder, not the file, is returned: the indicator is given a search path and finds the
    // image by ICON_NAME.
    return dir;
}

} // namespace

Image Tray::for_any_panel(const Image& image) {
    // Panels show icons at 22 to 24 pixels, twice that on dense screens: a larger image only
    // costs outlining and writing pixels no panel shows.
    Image shown = scaled_to_fit(image, LARGEST_SHOWN);
    // About one pixel of outline at the size panels show icons.
    const int radius = std::max(1, (int(std::max(shown.width, shown.height)) + 21) / 22);
    return outlined(shown, radius);
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TraySpec spec) {
    // Only template images are scaled and outlined; any other image is written as given.
    auto icon_dir = write_icon(spec.icon_is_template ? for_any_panel(spec.icon) : spec.icon);
    if (!icon_dir) return std::unexpected(icon_dir.error());

    std::unique_ptr<Tray> tray(new Tray());
    tray->on_menu_event_ = std::move(spec.on_menu_event);
    tray->menu_ = adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const MenuItemSpec& item : spec.menu) {
        if (item.separator()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), gtk_separator_menu_item_new());
            continue;
        }
        // Separators carry no id and skip this check; a repeated id fails the whole creation, and
        // the partly built Tray is destroyed on return.
        if (tray->items_.contains(item.id))
            return std::unexpected(fmt::format("duplicate menu item id `{}`", item.id));
        GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        // The raw Tray pointer passed as data stays valid because the destructor disconnects every
        // handler that carries it.
        g_signal_connect(widget, "activate", G_CALLBACK(guarded<on_item_activated>), tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), widget);
        tray->items_[item.id] = widget;
        tray->ids_[widget] = item.id;
    }
    // The indicator exports only the items that are shown.
    gtk_widget_show_all(tray->menu_.get());

    // ICON_NAME must match the file name write_icon chose, since the indicator looks it up inside
    // icon_dir.
    AppIndicator* indicator = app_indicator_new_with_path(
        INDICATOR_ID, ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
    if (indicator == nullptr) return std::unexpected("cannot create the tray icon");
    tray->indicator_ = adopt(G_OBJECT(indicator));
    app_indicator_set_menu(indicator, GTK_MENU(tray->menu_.get()));
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

// Every widget in ids_ had its activate handler connected with this Tray as data; disconnecting
// them keeps a later activation from reaching a destroyed Tray.
Tray::~Tray() {
    for (auto& [widget, id] : ids_)
        g_signal_handlers_disconnect_by_data(widget, this);
}

void Tray::set_item(const std::string& id, bool enabled, const std::string& title) {
    auto it = items_.find(id);
    // An unknown id is ignored without an error.
    if (it == items_.end()) return;
    gtk_widget_set_sensitive(it->second, enabled);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
}

void Tray::set_title(const std::string& title) {
    app_indicator_set_title(APP_INDICATOR(indicator_.get()), title.c_str());
}

void Tray::on_item_activated(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    auto it = tray->ids_.find(GTK_WIDGET(item));
    // An activation from a widget with no id, or with no handler set, does nothing.
    if (it == tray->ids_.end() || !tray->on_menu_event_) return;
    tray->on_menu_event_(it->second);
}

} // namespace shell
