#include "recorder/recorder.h"

#include "app.h"
#include "config.h"
#include "log.h"
#include "page_calls.h"
#include "platform.h"
#include "recorder/cursor.h"
#include "state.h"
#include "types.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/core.h>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace recorder {

namespace {

constexpr std::string_view FILE_NOT_CREATED =
    "Recording file was not created — the capture process may have crashed or been stopped too "
    "quickly. Try recording for a longer duration.";

// Held while a stop reads CAPTURE_PID and signals that id, and while the exit watcher clears it.
// The watcher reaps only afterwards, so a stop signals either a live or unreaped helper, never
// an id already given to another process.
std::mutex CAPTURE_SIGNAL_MUTEX;

// Held by a start from before the status leaves Idle until the helper's process id is stored
// (or the start has failed and the status is Idle again), and by a stop while it checks and
// changes the status: a stop never takes a recording whose helper is still to come.
std::mutex START_IN_PROGRESS;

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Display sizes arrive as floats: the fraction is dropped and the value clamped to 32 bits.
std::uint32_t to_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(value);
}

DisplaySize size_of(const Rect& bounds) {
    return {to_u32(bounds.width), to_u32(bounds.height)};
}

DisplayOrigin origin_of(const Rect& bounds) {
    return {bounds.x, bounds.y};
}

std::vector<std::string> capture_arguments(const fs::path& helper, const RecordingSettings& s,
                                           CaptureMode mode, const fs::path& video,
                                           const std::optional<fs::path>& webcam,
                                           std::optional<std::uint32_t> window_id,
                                           std::optional<std::uint32_t> display_id) {
    std::vector<std::string> argv{helper.string(),
                                  "--output",
                                  video.string(),
                                  "--fps",
                                  std::to_string(s.fps),
                                  "--mode",
                                  std::string(capture_mode_text(mode))};
    if (window_id) argv.insert(argv.end(), {"--window", std::to_string(*window_id)});
    if (display_id) argv.insert(argv.end(), {"--display", std::to_string(*display_id)});
    if (mode == CaptureMode::Area && s.area_crop) {
        const AreaCrop& c = *s.area_crop;
        log_info(fmt::format("[Mavu] Area crop: x={}, y={}, w={}, h={}", c.x, c.y, c.w, c.h));
        argv.insert(argv.end(), {"--crop", fmt::format("{},{},{},{}", c.x, c.y, c.w, c.h)});
    }
    if (!s.system_audio_enabled) argv.push_back("--no-system-audio");
    if (!s.mic_enabled)
        argv.push_back("--no-mic");
    else if (s.mic_device_id)
        argv.insert(argv.end(), {"--mic-device", *s.mic_device_id});
    if (s.webcam_enabled) {
        argv.push_back("--webcam");
        if (s.camera_device_id) argv.insert(argv.end(), {"--webcam-device", *s.camera_device_id});
        if (webcam) argv.insert(argv.end(), {"--webcam-output", webcam->string()});
    }
    return argv;
}

// Starts the helper's three followers; each reader owns its pipe end, the exit watcher the
// lifeline.
void follow_capture(ChildProcess& child) {
    auto out = std::make_shared<UniqueFd>(std::move(child.stdout_fd));
    auto err = std::make_shared<UniqueFd>(std::move(child.stderr_fd));
    auto lifeline = std::make_shared<UniqueFd>(std::move(child.lifeline));
    pid_t pid = child.pid;
    spawn_thread([out] { read_capture_stdout(std::move(*out)); });
    spawn_thread([err] { read_capture_stderr(std::move(*err)); });
    spawn_thread([pid, lifeline] { watch_capture_exit(pid, std::move(*lifeline)); });
}

} // namespace

std::optional<CaptureMode> parse_capture_mode(std::string_view text) {
    if (text == "screen") return CaptureMode::Screen;
    if (text == "window") return CaptureMode::Window;
    if (text == "area") return CaptureMode::Area;
    return std::nullopt;
}

std::string_view capture_mode_text(CaptureMode mode) {
    switch (mode) {
    case CaptureMode::Screen:
        return "screen";
    case CaptureMode::Window:
        return "window";
    case CaptureMode::Area:
        return "area";
    }
    return "screen";
}

nlohmann::json StoppedRecording::to_json() const {
    return {{"durationSeconds", duration_seconds},
            {"exists", exists},
            {"videoPath", video_path},
            {"webcamExists", webcam_exists},
            {"webcamPath", webcam_path ? nlohmann::json(*webcam_path) : nlohmann::json()}};
}

std::string helper_missing_error(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    return fmt::format("The capture helper mavu-capture was not found at {}. Rebuild Mavu "
                       "Recorder so that it is built there.",
                       (ec ? path : full).string());
}

std::string capture_spawn_error(std::string_view system_error) {
    return fmt::format("Failed to spawn mavu-capture: {}", system_error);
}

std::expected<void, std::string> start(App& app, CaptureMode mode,
                                       std::optional<std::uint32_t> window_id,
                                       std::optional<std::uint32_t> display_id) {
    state::stop_mic_monitor_process(app.state);
    std::unique_lock starting(START_IN_PROGRESS);
    {
        auto status = app.state.recording_state.lock();
        if (*status != RecordingState::Idle) return std::unexpected("Already recording");
        *status = RecordingState::Recording;
    }
    const RecordingSettings settings = app.state.recording_settings.get();

    DisplayId display = display_id && app.platform.display_is_active(*display_id)
                            ? *display_id
                            : app.platform.main_display_id();
    const Rect bounds = app.platform.display_bounds(display);
    RECORDED_DISPLAY_SIZE.set(size_of(bounds));
    RECORDED_DISPLAY_ORIGIN.set(origin_of(bounds));

    fs::path video = temp_dir() / fmt::format("mavu-recording-{}.mp4", new_uuid_v4());
    VIDEO_OUTPUT_PATH.set(video);
    std::optional<fs::path> webcam;
    if (settings.webcam_enabled)
        webcam = temp_dir() / fmt::format("mavu-webcam-{}.mp4", new_uuid_v4());
    WEBCAM_OUTPUT_PATH.set(webcam);
    CURSOR_VIDEO_OFFSET_MS.set(0.0);

    const Timings& timings = app.config.timings;
    if (settings.cursor_tracking_enabled)
        cursor::start_tracking(app.platform, timings.cursor_sample_period);
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        if (settings.cursor_tracking_enabled) cursor::stop_tracking(timings.tracking_stop_settle);
        app.state.recording_state.set(RecordingState::Idle);
        return std::unexpected(std::move(error));
    };

    const fs::path& helper = app.config.capture_helper_path;
    if (!path_exists(helper)) return fail(helper_missing_error(helper));
    auto argv = capture_arguments(helper, settings, mode, video, webcam, window_id, display_id);
    // The helper reads its stop signals itself; blocked from the start, a stop that comes
    // before it is ready still finishes the file.
    auto child = spawn_process(argv, {.stdin_mode = Stdin::Lifeline,
                                      .pipe_stdout = true,
                                      .pipe_stderr = true,
                                      .block_stop_signals = true});
    if (!child) return fail(capture_spawn_error(child.error()));
    CAPTURE_PID.exchange(static_cast<std::uint32_t>(child->pid));
    follow_capture(*child);
    starting.unlock();

    page_calls::recording_started(app.handle);
    return {};
}

std::expected<StoppedRecording, std::string> stop(App& app) {
    {
        std::lock_guard after_start(START_IN_PROGRESS);
        auto status = app.state.recording_state.lock();
        if (*status != RecordingState::Recording && *status != RecordingState::Paused)
            return std::unexpected("Not recording");
        *status = RecordingState::Stopping;
    }
    const Timings& timings = app.config.timings;
    std::vector<CursorEvent> events = cursor::stop_tracking(timings.tracking_stop_settle);

    std::uint32_t pid = 0;
    {
        std::lock_guard guard(CAPTURE_SIGNAL_MUTEX);
        pid = CAPTURE_PID.load();
        if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    if (pid != 0) {
        // Bounded: a helper that ignores SIGTERM keeps running, the stop goes on without it.
        for (int check = 0; check < timings.stop_exit_checks; ++check) {
            if (CAPTURE_PID.load() == 0) break;
            std::this_thread::sleep_for(timings.stop_exit_poll);
        }
    }

    fs::path video = VIDEO_OUTPUT_PATH.take().value_or(temp_dir() / "mavu-recording-missing.mp4");
    std::optional<fs::path> webcam = WEBCAM_OUTPUT_PATH.take();
    for (int check = 0; check < timings.stop_file_checks && !path_exists(video); ++check)
        std::this_thread::sleep_for(timings.stop_file_poll);
    if (!path_exists(video)) {
        app.state.recording_state.set(RecordingState::Idle);
        return std::unexpected(std::string(FILE_NOT_CREATED));
    }

    DisplaySize size = RECORDED_DISPLAY_SIZE.get();
    DisplayOrigin origin = RECORDED_DISPLAY_ORIGIN.get();
    if (size.width == 0) {
        const Rect main = app.platform.display_bounds(app.platform.main_display_id());
        size = size_of(main);
        origin = origin_of(main);
    }

    // Cursor times become video times; samples from before the first frame have no place.
    // Positions become positions on the recorded display, which the track's scale refers to.
    const double offset = CURSOR_VIDEO_OFFSET_MS.get();
    std::vector<CursorEvent> kept;
    kept.reserve(events.size());
    for (CursorEvent e : events) {
        e.time_ms -= offset;
        e.x -= origin.x;
        e.y -= origin.y;
        if (e.time_ms >= 0) kept.push_back(e);
    }
    log_info(fmt::format("[Mavu] Cursor: {} events after offset {:.1f}ms, screen={}x{}",
                         kept.size(), offset, size.width, size.height));
    const double duration = kept.empty() ? 0.0 : kept.back().time_ms / 1000.0;

    app.state.recording_state.set(RecordingState::Idle);

    if (webcam && !path_exists(*webcam)) webcam.reset();
    StoppedRecording answer;
    answer.duration_seconds = duration;
    answer.video_path = utf8_lossy(video.string());
    answer.exists = path_exists(video);
    if (webcam) answer.webcam_path = utf8_lossy(webcam->string());
    answer.webcam_exists = webcam && path_exists(*webcam);

    app.state.last_recording.set(LastRecording{
        .video_path = video.string(),
        .cursor_track = {std::move(kept), size.width, size.height},
        .webcam_path = webcam ? std::optional(webcam->string()) : std::nullopt,
        .duration_seconds = duration,
    });
    log_info(fmt::format("[Mavu] Recording stopped — file={}, exists={}, webcam={}",
                         answer.video_path, answer.exists, answer.webcam_exists));
    return answer;
}

void read_capture_stdout(UniqueFd out) {
    LineReader reader(out.get());
    while (auto line = reader.next()) {
        // Text that is not UTF-8 ends the reading like a read error.
        if (!is_valid_utf8(*line)) return;
        if (trim(*line) == "FIRST_FRAME") {
            double t = cursor::elapsed_ms();
            CURSOR_VIDEO_OFFSET_MS.set(t);
            log_info(fmt::format("[mavu-capture] FIRST_FRAME — cursor offset: {:.1f}ms", t));
        } else {
            log_info("[mavu-capture] " + *line);
        }
    }
}

void read_capture_stderr(UniqueFd err) {
    LineReader reader(err.get());
    while (auto line = reader.next()) {
        if (!is_valid_utf8(*line)) return;
        log_error("[mavu-capture stderr] " + *line);
    }
}

void watch_capture_exit(pid_t pid, UniqueFd lifeline) {
    // The helper stays unreaped until CAPTURE_PID no longer names it, so its id cannot be
    // reused while a stop might still read it.
    auto outcome = wait_exit_unreaped(pid);
    lifeline.reset();
    log_info(fmt::format("[mavu-capture] exited: {}", describe_wait(outcome)));
    {
        std::lock_guard guard(CAPTURE_SIGNAL_MUTEX);
        std::uint32_t own = static_cast<std::uint32_t>(pid);
        CAPTURE_PID.compare_exchange_strong(own, 0);
    }
    reap(pid);
}

} // namespace recorder
