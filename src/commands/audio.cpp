#include "commands/audio.h"

#include "app.h"
#include "app_handle.h"
#include "commands/query_answer.h"
#include "page_bridge/dispatcher.h"
#include "log.h"
#include "page_bridge/page_calls.h"
#include "recorder/devices.h"
#include "state.h"
#include "types.h"
#include "util/process.h"
#include "util/text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fmt/core.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <stdlib.h>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

namespace commands::audio {

namespace devices = recorder::devices;

namespace {

constexpr std::string_view LEVEL_PREFIX = "MIC_LEVEL:";

// A level as the helper prints it: an optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any letter case. The whole text must be the number.
std::optional<float> parse_mic_level(std::string_view text) {
    // from_chars knows no plus sign, and takes "nan(...)" forms that are no level.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.find('(') != std::string_view::npos) return std::nullopt;
    float level = 0;
    const char* end = text.data() + text.size();
    // The end is given, so the text need not be terminated.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    auto [stop, ec] = std::from_chars(text.data(), end, level, std::chars_format::general);
    if (stop != end) return std::nullopt;
    // Beyond the float range: infinity or zero, as strtof rounds it (in the C locale, whatever
    // decimal separator the desktop's locale uses).
    if (ec == std::errc::result_out_of_range) {
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        return ::strtof_l(std::string(text).c_str(), nullptr, c_locale);
    }
    if (ec != std::errc{}) return std::nullopt;
    return level;
}

// The shortest decimal that reads back as the same float, never in exponent notation. The page
// takes the level as a fraction of full scale: infinities are pinned to the ends of the scale,
// and nan, which no meter can show, is dropped.
std::optional<std::string> level_text(float level) {
    if (std::isnan(level)) return std::nullopt;
    if (std::isinf(level)) level = level > 0 ? 1.0f : 0.0f;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, level, std::chars_format::fixed);
    if (ec != std::errc{}) return std::nullopt;
    return std::string(buf, end);
}

void select_device(App& app, const std::string& id, bool RecordingSettings::*enabled,
                   std::optional<std::string> RecordingSettings::*device) {
    auto settings = app.state.recording_settings.lock();
    if (id == "none") {
        (*settings).*enabled = false;
        (*settings).*device = std::nullopt;
    } else {
        (*settings).*enabled = true;
        (*settings).*device = id;
    }
}

} // namespace

CommandResult get_cameras(App& app, const Args&, const Caller&) {
    return query_answer(devices::list_cameras(app.config.capture_helper_path));
}

CommandResult get_audio_devices(App& app, const Args&, const Caller&) {
    return query_answer(devices::list_audio_devices(app.config.capture_helper_path));
}

CommandResult select_mic(App& app, const Args& args, const Caller&) {
    select_device(app, args.text("id"), &RecordingSettings::mic_enabled,
                  &RecordingSettings::mic_device_id);
    return nullptr;
}

CommandResult select_camera(App& app, const Args& args, const Caller&) {
    select_device(app, args.text("id"), &RecordingSettings::webcam_enabled,
                  &RecordingSettings::camera_device_id);
    return nullptr;
}

CommandResult request_mic_access(App& app, const Args&, const Caller&) {
    return query_answer(devices::request_mic_access(app.config.capture_helper_path));
}

CommandResult request_camera_access(App& app, const Args&, const Caller&) {
    return query_answer(devices::request_camera_access(app.config.capture_helper_path));
}

CommandResult start_mic_monitor(App& app, const Args& args, const Caller&) {
    state::stop_mic_monitor_process(app.state);
    const std::string& device = args.text("deviceId");
    if (device == "none") return nullptr;

    const auto& helper = app.config.capture_helper_path;
    log_info(
        fmt::format("[Mavu] Starting mic monitor: {} --mic-monitor {}", helper.string(), device));
    std::vector<std::string> argv{helper.string(), "--mic-monitor"};
    if (!device.empty()) argv.push_back(device);
    auto child = spawn_process(
        argv, {.stdin_mode = Stdin::Inherit, .pipe_stdout = true, .pipe_stderr = true});
    if (!child) {
        log_info(fmt::format("[Mavu] Failed to spawn mic monitor: {}", child.error()));
        return std::unexpected(child.error());
    }
    pid_t pid = child->pid;
    log_info(fmt::format("[Mavu] Mic monitor pid={}", pid));
    app.state.mic_monitor_pid.set(static_cast<std::uint32_t>(pid));
    state::AppState& state = app.state;
    spawn_thread([&state, pid] { watch_mic_monitor_exit(state, pid); });

    if (!child->stdout_fd) return std::unexpected("no stdout");
    if (child->stderr_fd) {
        auto err = std::make_shared<UniqueFd>(std::move(child->stderr_fd));
        spawn_thread([err] { read_mic_monitor_stderr(std::move(*err)); });
    }
    auto out = std::make_shared<UniqueFd>(std::move(child->stdout_fd));
    AppHandle& handle = app.handle;
    spawn_thread([&handle, out] { read_mic_monitor_stdout(handle, std::move(*out)); });
    return nullptr;
}

CommandResult stop_mic_monitor(App& app, const Args&, const Caller&) {
    state::stop_mic_monitor_process(app.state);
    return nullptr;
}

void read_mic_monitor_stdout(AppHandle& handle, UniqueFd out) {
    LineReader reader(out.get());
    while (auto line = reader.next()) {
        if (!is_valid_utf8(*line)) continue;
        if (!line->starts_with(LEVEL_PREFIX)) {
            log_info("[Mavu mic-monitor] " + *line);
            continue;
        }
        auto level = parse_mic_level(std::string_view(*line).substr(LEVEL_PREFIX.size()));
        auto text = level ? level_text(*level) : std::nullopt;
        if (text) page_calls::mic_level(handle, *text);
    }
    log_info("[Mavu] Mic monitor stdout ended");
}

void read_mic_monitor_stderr(UniqueFd err) {
    LineReader reader(err.get());
    while (auto line = reader.next())
        if (is_valid_utf8(*line)) log_info("[Mavu mic-monitor stderr] " + *line);
}

void watch_mic_monitor_exit(state::AppState& state, pid_t pid) {
    // The exited monitor stays unreaped until its id is out of mic_monitor_pid, so a stop, which
    // signals under that lock, never reaches a process that inherited the id.
    (void)wait_exit_unreaped(pid);
    {
        auto held = state.mic_monitor_pid.lock();
        if (*held == static_cast<std::uint32_t>(pid)) *held = std::nullopt;
    }
    reap(pid);
}

void add_commands(CommandTable& t) {
    using enum CommandKind;
    t.push_back({"get_audio_devices", Sync, {}, get_audio_devices});
    t.push_back({"get_cameras", Sync, {}, get_cameras});
    t.push_back({"request_mic_access", Sync, {}, request_mic_access});
    t.push_back({"request_camera_access", Sync, {}, request_camera_access});
    t.push_back({"select_mic", Sync, {{"id", ArgType::Text}, {"name", ArgType::Text}}, select_mic});
    t.push_back(
        {"select_camera", Sync, {{"id", ArgType::Text}, {"name", ArgType::Text}}, select_camera});
    t.push_back({"start_mic_monitor", Sync, {{"deviceId", ArgType::Text}}, start_mic_monitor});
    t.push_back({"stop_mic_monitor", Sync, {}, stop_mic_monitor});
}

} // namespace commands::audio
