#include "commands/overlay.h"

#include "app.h"
#include "app_handle.h"
#include "dispatcher.h"
#include "log.h"
#include "macos.h"
#include "platform.h"
#include "util/text.h"
#include "window_labels.h"

#include <cstdint>
#include <expected>
#include <fmt/core.h>
#include <optional>
#include <string>
#include <thread>

using nlohmann::json;

namespace commands::overlay {

namespace {

std::string debug_form(std::optional<std::uint32_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// "overlay.html?mode=..&label=..[&displayId=..][&countdown=..]": an absent label still gives
// its key, absent numbers give none.
std::string overlay_address(const std::string& mode, const std::optional<std::string>& label,
                            std::optional<std::uint32_t> display_id,
                            std::optional<std::uint32_t> countdown) {
    std::string address =
        fmt::format("overlay.html?mode={}&label={}", mode, percent_encode(label.value_or("")));
    if (display_id) address += fmt::format("&displayId={}", *display_id);
    if (countdown) address += fmt::format("&countdown={}", *countdown);
    return address;
}

// The chosen display's bounds in global coordinates; a display that is not active gives way
// to the main display.
Rect overlay_bounds(App& app, std::optional<std::uint32_t> display_id) {
    DisplayId main = app.platform.main_display_id();
    DisplayId chosen = display_id.value_or(main);
    if (app.platform.display_is_active(chosen)) return app.platform.display_bounds(chosen);
    return app.platform.display_bounds(main);
}

// Removes the overlay panel and closes the "overlay" window, when there are any.
void remove_overlay(App& app) {
    // One atomic take: two overlapping calls never close the same panel twice.
    if (NativeWindow panel = macos::OVERLAY_PTR.exchange(nullptr)) {
        app.handle.run_on_main_sync([&] {
            app.platform.order_out(panel);
            app.platform.close_panel(panel);
        });
    }
    if (app.handle.window_exists(labels::OVERLAY)) app.handle.close_window(labels::OVERLAY);
}

CommandResult hide_overlay(App& app, const Args&, const Caller&) {
    remove_overlay(app);
    return nullptr;
}

CommandResult show_overlay(App& app, const Args& args, const Caller&) {
    const std::string& mode = args.text("mode");
    auto display_id = args.opt_u32("displayId");
    auto countdown = args.opt_u32("countdown");
    log_info(fmt::format("[Mavu] show_overlay called: mode={} display_id={} countdown={}", mode,
                         debug_form(display_id), debug_form(countdown)));

    remove_overlay(app);

    Rect b = overlay_bounds(app, display_id);
    WindowSpec overlay;
    overlay.label = labels::OVERLAY;
    overlay.url = overlay_address(mode, args.opt_text("label"), display_id, countdown);
    overlay.title = "";
    overlay.inner_size = {b.width, b.height};
    // The window's top-left corner in global coordinates is the display's own corner.
    overlay.position = {b.x, b.y};
    overlay.decorations = false;
    overlay.transparent = true;
    overlay.always_on_top = true;
    auto built = app.handle.build_window(overlay);
    if (!built) {
        log_error(fmt::format("[Mavu] overlay build failed: {}", built.error()));
        return std::unexpected(built.error());
    }
    log_info(fmt::format("[Mavu] overlay window built ok, mode={}", mode));

    std::this_thread::sleep_for(app.config.timings.overlay_conversion_delay);

    app.handle.run_on_main_sync([&] {
        if (auto window = app.handle.native_window(labels::OVERLAY))
            macos::convert_overlay_to_panel(app, *window);
    });
    return nullptr;
}

} // namespace

void add_commands(CommandTable& t) {
    t.push_back({"show_overlay",
                 CommandKind::Async,
                 {{"mode", ArgType::Text},
                  {"label", ArgType::OptText},
                  {"displayId", ArgType::OptU32},
                  {"countdown", ArgType::OptU32}},
                 show_overlay});
    t.push_back({"hide_overlay", CommandKind::Async, {}, hide_overlay});
}

} // namespace commands::overlay
