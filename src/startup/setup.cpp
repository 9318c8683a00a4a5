#include "startup/setup.h"

#include "app.h"
#include "app_handle.h"
#include "session/auth_callback.h"
#include "studio/file_server.h"
#include "image.h"
#include "log.h"
#include "panels/macos.h"
#include "state.h"
#include "tray/tray.h"
#include "update/updater.h"
#include "util/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// A start-up step that cannot go wrong without leaving the program unusable: the message goes
// to standard error only, and the process ends with 101.
[[noreturn]] void fatal(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    exit_process(101);
}

std::optional<Image> read_png(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return decode_png(bytes.str());
}

// The first readable PNG among the resource folder's icon and the working directory's, else
// the application icon.
std::optional<Image> tray_image(App& app) {
    const std::filesystem::path icon = "icons/tray-icon.png";
    std::vector<std::filesystem::path> candidates;
    if (auto dir = app.handle.resource_dir()) candidates.push_back(*dir / icon);
    candidates.push_back(icon);
    for (const auto& candidate : candidates)
        if (auto image = read_png(candidate)) return image;
    return app.handle.default_window_icon();
}

// Starts a background thread or task of the program; at start-up not getting one is fatal.
template <class Start> void start_or_die(Start start) {
    try {
        start();
    } catch (const std::system_error& e) {
        fatal(e.what());
    }
}

} // namespace

std::expected<void, std::string> setup_tray(App& app) {
    std::vector<MenuItemSpec> menu = tray::menu_items();
    auto icon = tray_image(app);
    if (!icon) return std::unexpected(std::string("no tray icon available"));

    auto tray = app.handle.create_tray(TraySpec{
        .icon = std::move(*icon),
        // Meaningless to a StatusNotifier host, which draws the image as it is.
        .icon_is_template = true,
        .menu = std::move(menu),
        .menu_on_left_click = true,
        .tooltip = "Mavu Recorder",
        .on_menu_event = [&app](const std::string& id) { tray::on_tray_menu_event(app, id); },
    });
    if (!tray) return tray;

    app.handle.listen("update-ready",
                      [&app](const std::string& payload) { on_update_ready(app, payload); });
    return {};
}

std::expected<void, std::string> setup_app(App& app) {
    macos::configure_macos_window(app);

    if (auto tray = setup_tray(app); !tray) return tray;

    start_or_die([&] { app.runtime.spawn([&app] { check_and_download(app); }); });

    app.handle.listen(std::string(DEEP_LINK_EVENT),
                      [&app](const std::string& payload) { on_deep_link_url(app, payload); });

    auto bound = bind_file_server_listener();
    if (!bound) fatal(fmt::format("Failed to bind local file server: {}", bound.error()));
    auto& [listener, port] = *bound;
    state::FILE_SERVER_PORT.set(port);
    log_info(fmt::format("[Mavu] File server listening on http://127.0.0.1:{}", port));

    start_or_die([&] {
        spawn_thread([fd = listener.release(), timeout = app.config.timings.loopback_read_timeout] {
            run_file_server(UniqueFd(fd), timeout);
        });
    });
    start_or_die([&] { spawn_thread([&app] { run_auth_callback_server(app); }); });
    return {};
}
