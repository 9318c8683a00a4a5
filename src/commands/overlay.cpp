#include "commands/overlay.h"

#include "app.h"
#include "app_handle.h"
#include "page_bridge/dispatcher.h"
#include "log.h"
#include "panels/macos.h"
#include "platform.h"
#include "recorder/devices.h"
#include "util/text.h"
#include "window_labels.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <fmt/core.h>
#include <mutex>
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

// What the overlay is opened with, besides its display.
struct OverlayRequest {
    std::string mode;
    std::optional<std::string> label;
    std::optional<std::uint32_t> display_id; // as the page asked
    std::optional<std::uint32_t> countdown;
};

// Overlays are opened and removed one at a time; each opening ends the watch of the one before.
// The lock is held by show_overlay and hide_overlay (their tasks) and by a follower thread while
// it moves the overlay; the generation is raised under it and read by the follower threads.
std::mutex OVERLAY_MUTEX;
std::atomic<std::uint64_t> OVERLAY_GENERATION{0};

// How often an open area or window overlay looks where the user is.
constexpr auto POINTER_LOOK = std::chrono::milliseconds(100);
constexpr auto WINDOW_LOOK = std::chrono::milliseconds(1200);

bool follows_the_user(const std::string& mode) {
    return mode == "area" || mode == "window";
}

// The display under the pointer.
std::optional<DisplayId> pointer_display(App& app) {
    auto p = app.platform.pointer_display();
    if (!p) return std::nullopt;
    return p->display;
}

// The display of the window a window recording would take now.
std::optional<DisplayId> frontmost_window_display(App& app) {
    auto window = recorder::devices::get_frontmost_window(app.config.capture_helper_path);
    if (!window || !*window) return std::nullopt;
    auto display = app.platform.window_display((*window)->id);
    if (!display || !app.platform.display_is_active(*display)) return std::nullopt;
    return display;
}

// The display the overlay covers: the one asked for (a display recording); for an area the one
// the user works on, where the pointer is; for a window that window's display. The main display
// when none of these can be had.
DisplayId overlay_display(App& app, const OverlayRequest& r) {
    std::optional<DisplayId> chosen;
    if (r.mode == "window") chosen = frontmost_window_display(app);
    if (follows_the_user(r.mode) && !chosen) chosen = pointer_display(app);
    return chosen ? *chosen : app.platform.active_or_main_display(r.display_id);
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

// Replaces any overlay with one over the display. The page's address names the display it
// covers, so the crop and the recording are taken there; a display recording's address keeps
// what the page asked for.
std::expected<void, std::string> open_overlay(App& app, const OverlayRequest& r,
                                              DisplayId display) {
    remove_overlay(app);

    Rect b = app.platform.display_bounds(app.platform.active_or_main_display(display));
    std::optional<std::uint32_t> address_display =
        follows_the_user(r.mode) ? std::optional<std::uint32_t>(display) : r.display_id;
    WindowSpec overlay;
    overlay.label = labels::OVERLAY;
    overlay.url = overlay_address(r.mode, r.label, address_display, r.countdown);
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
    log_info(fmt::format("[Mavu] overlay window built ok, mode={}", r.mode));

    std::this_thread::sleep_for(app.config.timings.overlay_conversion_delay);

    app.handle.run_on_main_sync([&] {
        if (auto window = app.handle.native_window(labels::OVERLAY))
            macos::convert_overlay_to_panel(app, *window);
    });
    return {};
}

// While an area overlay waits for its first press, it moves to the display the pointer goes
// to; a window overlay moves to the display of the window it would record. Ends when another
// overlay opens or this one closes; an area overlay stays put once a button is pressed (the
// user is drawing, or has chosen).
void follow_the_user(App& app, const OverlayRequest& r, DisplayId shown,
                     std::uint64_t generation) {
    auto next_window_look = std::chrono::steady_clock::now() + WINDOW_LOOK;
    while (OVERLAY_GENERATION.load() == generation) {
        std::this_thread::sleep_for(POINTER_LOOK);
        std::optional<DisplayId> wanted;
        if (r.mode == "area") {
            auto p = app.platform.pointer_display();
            if (p && p->left_pressed) return;
            if (p) wanted = p->display;
        } else if (std::chrono::steady_clock::now() >= next_window_look) {
            next_window_look = std::chrono::steady_clock::now() + WINDOW_LOOK;
            wanted = frontmost_window_display(app);
        }
        if (!wanted || *wanted == shown) continue;
        std::lock_guard lock(OVERLAY_MUTEX);
        if (OVERLAY_GENERATION.load() != generation) return;
        if (!app.handle.window_exists(labels::OVERLAY)) return; // closed by the user meanwhile
        log_info(fmt::format("[Mavu] overlay follows to display {}", *wanted));
        if (!open_overlay(app, r, *wanted)) return;
        shown = *wanted;
    }
}

CommandResult hide_overlay(App& app, const Args&, const Caller&) {
    std::lock_guard lock(OVERLAY_MUTEX);
    ++OVERLAY_GENERATION;
    remove_overlay(app);
    return nullptr;
}

CommandResult show_overlay(App& app, const Args& args, const Caller&) {
    OverlayRequest r{args.text("mode"), args.opt_text("label"), args.opt_u32("displayId"),
                     args.opt_u32("countdown")};
    log_info(fmt::format("[Mavu] show_overlay called: mode={} display_id={} countdown={}", r.mode,
                         debug_form(r.display_id), debug_form(r.countdown)));

    std::unique_lock lock(OVERLAY_MUTEX);
    std::uint64_t generation = ++OVERLAY_GENERATION;
    DisplayId display = overlay_display(app, r);
    if (auto opened = open_overlay(app, r, display); !opened)
        return std::unexpected(opened.error());
    lock.unlock();
    if (follows_the_user(r.mode))
        app.runtime.spawn([&app, r, display, generation] {
            follow_the_user(app, r, display, generation);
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
