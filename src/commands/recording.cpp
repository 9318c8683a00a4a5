/*
 * Page commands that start, stop, pause and resume a recording, store an area crop, run the
 * capture helper to pick an area or list windows and displays, and report permissions. Recording
 * state and settings live in the shared app state behind locks. Pause and resume change that state
 * and the cursor recorder's paused flag together while the state lock is held. Helper queries
 * answer through query_answer, so helper errors reach the page unchanged.
 */
#include "commands/recording.h"

#include "app.h"
#include "commands/discard.h"
#include "commands/query_answer.h"
#include "page_bridge/dispatcher.h"
#include "recorder/cursor.h"
#include "recorder/devices.h"
#include "recorder/recorder.h"
#include "types.h"

#include <expected>
#include <fmt/core.h>
#include <string>
#include <utility>
#include <vector>

namespace commands::recording {

using nlohmann::json;
namespace devices = recorder::devices;

CommandResult start_recording(App& app, const Args& args, const Caller&) {
    // An unknown source type is refused before the recorder is touched.
    auto mode = recorder::parse_capture_mode(args.text("sourceType"));
    if (!mode) return std::unexpected("Invalid source type");
    auto started = recorder::start(app, *mode, args.opt_u32("windowId"), args.opt_u32("displayId"));
    if (!started) return std::unexpected(std::move(started.error()));
    return nullptr;
}

CommandResult stop_recording(App& app, const Args&, const Caller&) {
    auto stopped = recorder::stop(app);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    // The stopped recording's result, as JSON, is what the page receives.
    return stopped->to_json();
}

CommandResult pause_recording(App& app, const Args&, const Caller&) {
    auto status = app.state.recording_state.lock();
    // Only a running recording can be paused and only a paused one resumed; any other state
    // answers an error and changes nothing.
    if (*status != RecordingState::Recording) return std::unexpected("Not recording");
    *status = RecordingState::Paused;
    // The flag is set while the state lock is still held, so the state and the cursor flag change
    // together.
    recorder::cursor::PAUSED.exchange(true);
    return nullptr;
}

CommandResult resume_recording(App& app, const Args&, const Caller&) {
    auto status = app.state.recording_state.lock();
    if (*status != RecordingState::Paused) return std::unexpected("Not paused");
    *status = RecordingState::Recording;
    recorder::cursor::PAUSED.exchange(false);
    return nullptr;
}

CommandResult set_area_crop(App& app, const Args& args, const Caller&) {
    // The crop is only stored here, with the values taken as given and no range check.
    app.state.recording_settings.lock()->area_crop =
        AreaCrop{args.i32("x"), args.i32("y"), args.i32("w"), args.i32("h")};
    return nullptr;
}

CommandResult pick_area(App& app, const Args& args, const Caller&) {
    std::vector<std::string> helper_args{"--pick-area"};
    // The helper gets --pick-area, followed by the display id when the page named one.
    if (auto display = args.opt_u32("displayId")) helper_args.push_back(std::to_string(*display));
    auto lines = devices::run_capture_helper(app.config.capture_helper_path, helper_args);
    if (!lines) return std::unexpected(fmt::format("pick-area failed: {}", lines.error()));
    auto area = devices::parse_area_lines(*lines);
    if (area) return json(*area);
    // A picker that could not open says why ("ERROR:<words>"); one that ends without a word
    // was cancelled.
    for (const auto& line : *lines) {
        // The six characters of the prefix are cut, so "ERROR:busy" becomes "pick-area failed:
        // busy".
        if (line.starts_with("ERROR:"))
            return std::unexpected(fmt::format("pick-area failed: {}", line.substr(6)));
    }
    // Output that holds neither a parsable area nor an ERROR line is taken as a cancel.
    return std::unexpected("Area selection cancelled");
}

CommandResult list_windows(App& app, const Args&, const Caller&) {
    return query_answer(devices::list_windows(app.config.capture_helper_path));
}

CommandResult list_displays(App& app, const Args&, const Caller&) {
    return query_answer(devices::list_displays(app.config.capture_helper_path));
}

CommandResult get_frontmost_window(App& app, const Args&, const Caller&) {
    auto window = devices::get_frontmost_window(app.config.capture_helper_path);
    // There are three outcomes: the helper's error, no frontmost window, or the window itself as
    // JSON.
    if (!window) return std::unexpected(std::move(window.error()));
    if (!*window) return std::unexpected("No window found");
    return json(**window);
}

CommandResult check_permissions(App& app, const Args&, const Caller&) {
    return query_answer(devices::check_permissions(app.config.capture_helper_path));
}

CommandResult request_screen_access(App& app, const Args&, const Caller&) {
    return query_answer(devices::request_screen_access(app.config.capture_helper_path));
}

void add_commands(CommandTable& t) {
    using enum CommandKind;
    t.push_back({"start_recording",
                 Async,
                 {{"sourceType", ArgType::Text},
                  {"windowId", ArgType::OptU32},
                  {"displayId", ArgType::OptU32}},
                 start_recording});
    t.push_back({"stop_recording", Async, {}, stop_recording});
    t.push_back({"pause_recording", Async, {}, pause_recording});
    t.push_back({"resume_recording", Async, {}, resume_recording});
    // discard_recording is defined in commands::window but registered in this table.
    t.push_back({"discard_recording", Async, {}, commands::window::discard_recording});
    t.push_back(
        {"set_area_crop",
         Async,
         {{"x", ArgType::I32}, {"y", ArgType::I32}, {"w", ArgType::I32}, {"h", ArgType::I32}},
         set_area_crop});
    t.push_back({"pick_area", Async, {{"displayId", ArgType::OptU32}}, pick_area});
    // The helper queries are registered as Sync; the rest of this table is Async.
    t.push_back({"list_windows", Sync, {}, list_windows});
    t.push_back({"list_displays", Sync, {}, list_displays});
    t.push_back({"get_frontmost_window", Sync, {}, get_frontmost_window});
    t.push_back({"check_permissions", Sync, {}, check_permissions});
    t.push_back({"request_screen_access", Sync, {}, request_screen_access});
}

} // namespace commands::recording
