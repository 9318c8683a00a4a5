#include "recorder/recorder.h"

#include "app.h"
#include "app_handle.h"
#include "config.h"
#include "log.h"
#include "page_bridge/page_calls.h"
#include "platform.h"
#include "recorder/cursor.h"
#include "state.h"
#include "types.h"
#include "util/guarded.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Shared by the run's standard output reader, its exit watcher and the stop; the members below
// `mutex` are guarded by it.
struct CaptureRun {
    explicit CaptureRun(pid_t p) : pid(p) {}
    const pid_t pid;
    // FINISHING lines so far: each one is a sign that the helper is still finishing. Counted by
    // the output reader; watched by a stop while it waits for the helper.
    std::atomic<std::uint64_t> finishing_signs{0};

    std::mutex mutex;
    std::condition_variable output_ended;
    bool output_done = false;         // the standard output reader has ended
    std::optional<std::string> error; // the words of the last "ERROR:" line; set by the reader
    // A stop answered without this run's file while the helper still ran: what it needs to keep
    // the file if it comes after all. Left by that stop; taken by the exit watcher, which keeps
    // the late file.
    struct GivenUp {
        fs::path video;
        std::optional<fs::path> webcam;
        std::vector<CursorEvent> events;
    };
    std::optional<GivenUp> given_up;
    bool exit_seen = false; // the exit watcher has looked for given_up; set by the watcher

    std::optional<std::string> last_error() {
        std::lock_guard guard(mutex);
        return error;
    }
    void end_output() {
        std::lock_guard guard(mutex);
        output_done = true;
        output_ended.notify_all();
    }
    // Waits until the standard output has been read to its end, at most `limit`.
    void wait_output(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        output_ended.wait_for(lock, limit, [&] { return output_done; });
    }
};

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

// The run of the recording in progress (or of the last one); set by a start under
// START_IN_PROGRESS; read by the stop and by each run's exit watcher to tell whether its run is
// still the current one.
Mutex<std::shared_ptr<CaptureRun>> CURRENT_RUN;

// How long the exit watcher waits, after the exit, for the helper's last output lines.
constexpr auto LAST_LINES_WAIT = std::chrono::seconds(1);

// The helper has exited: CAPTURE_PID no longer names it, so a stop stops waiting for it.
void let_go_of(pid_t pid) {
    std::lock_guard guard(CAPTURE_SIGNAL_MUTEX);
    std::uint32_t own = static_cast<std::uint32_t>(pid);
    CAPTURE_PID.compare_exchange_strong(own, 0);
}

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
void follow_capture(App& app, ChildProcess& child, const std::shared_ptr<CaptureRun>& run) {
    auto out = std::make_shared<UniqueFd>(std::move(child.stdout_fd));
    auto err = std::make_shared<UniqueFd>(std::move(child.stderr_fd));
    auto lifeline = std::make_shared<UniqueFd>(std::move(child.lifeline));
    AppHandle* handle = &app.handle;
    // A follower that fails ends like one whose pipe broke: nobody waits on it, and the helper
    // is still let go of and reaped.
    spawn_thread([out, run, handle] {
        catch_at_boundary([&] { read_capture_stdout(std::move(*out), run, *handle); },
                          [&](std::string_view words) {
                              log_error(
                                  fmt::format("[mavu-capture] output reader failed: {}", words));
                              run->end_output();
                          });
    });
    spawn_thread([err] { read_capture_stderr(std::move(*err)); });
    spawn_thread([&app, run, lifeline] {
        catch_at_boundary([&] { watch_capture_exit(app, run, std::move(*lifeline)); },
                          [&](std::string_view words) {
                              log_error(
                                  fmt::format("[mavu-capture] exit watcher failed: {}", words));
                              (void)wait_exit_unreaped(run->pid);
                              let_go_of(run->pid);
                              reap(run->pid);
                          });
    });
}

// The cursor samples on the video's clock and the recorded display, the display's size and the
// duration: what a recording keeps of its samples.
struct KeptTrack {
    CursorRecording track;
    double duration = 0;
};

KeptTrack keep_cursor_track(App& app, const std::vector<CursorEvent>& events) {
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
    return {{std::move(kept), size.width, size.height}, duration};
}

// Makes the files the last recording; its answer for the page. The webcam path is kept only
// when its file exists.
StoppedRecording keep_recording(App& app, KeptTrack kept, const fs::path& video,
                                std::optional<fs::path> webcam) {
    if (webcam && !path_exists(*webcam)) webcam.reset();
    StoppedRecording answer;
    answer.duration_seconds = kept.duration;
    answer.video_path = utf8_lossy(video.string());
    answer.exists = path_exists(video);
    if (webcam) answer.webcam_path = utf8_lossy(webcam->string());
    answer.webcam_exists = webcam && path_exists(*webcam);

    app.state.last_recording.set(LastRecording{
        .video_path = video.string(),
        .cursor_track = std::move(kept.track),
        .webcam_path = webcam ? std::optional(webcam->string()) : std::nullopt,
        .duration_seconds = kept.duration,
    });
    return answer;
}

// Ends a recording the helper left by itself (the status is Stopping): its files become the
// last recording when the video is there, and the toolbar hears why it ended.
void end_with_what_was_kept(App& app, std::string_view how, const std::string& reason,
                            const std::optional<fs::path>& video, std::optional<fs::path> webcam,
                            const std::vector<CursorEvent>& events) {
    nlohmann::json recording = nullptr;
    if (video && path_exists(*video)) {
        StoppedRecording kept =
            keep_recording(app, keep_cursor_track(app, events), *video, std::move(webcam));
        log_error(fmt::format("[Mavu] {}: {} — kept file={}, webcam={}", how, reason,
                              kept.video_path, kept.webcam_exists));
        recording = kept.to_json();
    } else {
        log_error(fmt::format("[Mavu] {}: {} — no file was kept", how, reason));
    }
    app.state.recording_state.set(RecordingState::Idle);
    page_calls::recording_ended(app.handle, reason, recording);
}

bool is_current(const CaptureRun& run) {
    return CURRENT_RUN.get().get() == &run;
}

// The helper of the recording in progress exited with no stop to take it: the recording ends
// here, with what the helper finished. False when the recording is not this run's or a stop
// has it.
bool end_by_itself(App& app, CaptureRun& run) {
    {
        std::lock_guard after_start(START_IN_PROGRESS);
        auto status = app.state.recording_state.lock();
        if (*status != RecordingState::Recording && *status != RecordingState::Paused) return false;
        if (!is_current(run)) return false;
        // Held until the recording is kept: a stop answers "Not recording", a start "Already
        // recording".
        *status = RecordingState::Stopping;
    }
    const Timings& timings = app.config.timings;
    std::vector<CursorEvent> events = cursor::stop_tracking(timings.tracking_stop_settle);
    const std::string reason = run.last_error().value_or(std::string(ENDED_UNEXPECTEDLY));
    end_with_what_was_kept(app, "Recording ended by itself", reason, VIDEO_OUTPUT_PATH.take(),
                           WEBCAM_OUTPUT_PATH.take(), events);
    return true;
}

// The file of a run whose stop gave up waiting came after all. It becomes the last recording
// when no other recording is under way; else it stays where it is, named in the log.
void keep_late_file(App& app, CaptureRun& run) {
    std::optional<CaptureRun::GivenUp> given_up;
    {
        std::lock_guard guard(run.mutex);
        run.exit_seen = true;
        given_up = std::move(run.given_up);
        run.given_up.reset();
    }
    if (!given_up) return;
    if (!path_exists(given_up->video)) {
        log_error(fmt::format("[Mavu] The capture helper ended without writing {}",
                              given_up->video.string()));
        return;
    }
    {
        std::lock_guard after_start(START_IN_PROGRESS);
        auto status = app.state.recording_state.lock();
        if (*status != RecordingState::Idle) {
            log_error(fmt::format("[Mavu] Recording finished after its stop gave up; another "
                                  "recording is under way, so it stays at {}",
                                  given_up->video.string()));
            return;
        }
        *status = RecordingState::Stopping;
    }
    end_with_what_was_kept(app, "Recording finished after its stop gave up",
                           run.last_error().value_or("The recording took too long to finish"),
                           given_up->video, std::move(given_up->webcam), given_up->events);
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

    DisplayId display = app.platform.active_or_main_display(display_id);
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
    auto run = std::make_shared<CaptureRun>(child->pid);
    CURRENT_RUN.set(run);
    follow_capture(app, *child, run);
    // Told before the start lets go: a helper that ends at once is reported after its start.
    page_calls::recording_started(app.handle);
    starting.unlock();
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
    std::shared_ptr<CaptureRun> run = CURRENT_RUN.get();

    std::uint32_t pid = 0;
    {
        std::lock_guard guard(CAPTURE_SIGNAL_MUTEX);
        pid = CAPTURE_PID.load();
        if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    if (pid != 0) {
        // Bounded by silence: every "FINISHING" line starts the count again, while a helper
        // that ignores SIGTERM (or hangs) keeps running and the stop goes on without it.
        std::uint64_t signs = run ? run->finishing_signs.load() : 0;
        for (int check = 0; check < timings.stop_exit_checks; ++check) {
            if (CAPTURE_PID.load() == 0) break;
            std::this_thread::sleep_for(timings.stop_exit_poll);
            if (run && run->finishing_signs.load() != signs) {
                signs = run->finishing_signs.load();
                check = -1;
            }
        }
    }
    const bool exited = CAPTURE_PID.load() == 0;
    // Its last lines tell whether it finished well.
    if (run && exited) run->wait_output(LAST_LINES_WAIT);

    fs::path video = VIDEO_OUTPUT_PATH.take().value_or(temp_dir() / "mavu-recording-missing.mp4");
    std::optional<fs::path> webcam = WEBCAM_OUTPUT_PATH.take();
    for (int check = 0; check < timings.stop_file_checks && !path_exists(video); ++check)
        std::this_thread::sleep_for(timings.stop_file_poll);
    const std::optional<std::string> fault = run ? run->last_error() : std::nullopt;
    auto not_created = [&]() -> std::expected<StoppedRecording, std::string> {
        if (fault) log_error("[Mavu] Recording failed: " + *fault);
        app.state.recording_state.set(RecordingState::Idle);
        return std::unexpected(std::string(FILE_NOT_CREATED));
    };
    bool missing = !path_exists(video);
    if (missing && run && !exited) {
        // The helper may still finish it: its exit watcher keeps the file then.
        std::unique_lock guard(run->mutex);
        if (!run->exit_seen) {
            run->given_up = CaptureRun::GivenUp{video, webcam, std::move(events)};
            log_error(fmt::format("[Mavu] Stop gave up waiting for the capture helper; its file "
                                  "is kept if it comes: {}",
                                  video.string()));
            guard.unlock();
            return not_created();
        }
        missing = !path_exists(video); // it has ended since
    }
    if (missing) return not_created();

    KeptTrack track = keep_cursor_track(app, events);
    app.state.recording_state.set(RecordingState::Idle);
    StoppedRecording answer = keep_recording(app, std::move(track), video, std::move(webcam));
    log_info(fmt::format("[Mavu] Recording stopped — file={}, exists={}, webcam={}",
                         answer.video_path, answer.exists, answer.webcam_exists));
    if (fault) {
        // The helper finished what it had after a fault: a stop all the same, with its reason.
        log_error(fmt::format("[Mavu] Recording finished after a fault: {} — file={}", *fault,
                              answer.video_path));
        page_calls::recording_ended(app.handle, *fault, answer.to_json());
    }
    return answer;
}

void read_capture_stdout(UniqueFd out, const std::shared_ptr<CaptureRun>& run, AppHandle& handle) {
    LineReader reader(out.get());
    while (auto line = reader.next()) {
        // Text that is not UTF-8 ends the reading like a read error.
        if (!is_valid_utf8(*line)) break;
        const std::string_view text = trim(*line);
        if (text == "FIRST_FRAME") {
            double t = cursor::elapsed_ms();
            CURSOR_VIDEO_OFFSET_MS.set(t);
            log_info(fmt::format("[mavu-capture] FIRST_FRAME — cursor offset: {:.1f}ms", t));
            continue;
        }
        log_info("[mavu-capture] " + *line);
        if (text.starts_with("FINISHING")) {
            run->finishing_signs.fetch_add(1);
        } else if (text.starts_with("ERROR:")) {
            std::string words(trim(text.substr(6)));
            std::lock_guard guard(run->mutex);
            run->error = words.empty() ? std::string(ENDED_UNEXPECTEDLY) : words;
        } else if (text.starts_with("WARNING:")) {
            std::string_view words = trim(text.substr(8));
            if (!words.empty()) page_calls::recording_warning(handle, words);
        }
    }
    run->end_output();
}

void read_capture_stderr(UniqueFd err) {
    LineReader reader(err.get());
    while (auto line = reader.next()) {
        if (!is_valid_utf8(*line)) return;
        log_error("[mavu-capture stderr] " + *line);
    }
}

void watch_capture_exit(App& app, const std::shared_ptr<CaptureRun>& run, UniqueFd lifeline) {
    const pid_t pid = run->pid;
    // The helper stays unreaped until CAPTURE_PID no longer names it, so its id cannot be
    // reused while a stop might still read it.
    auto outcome = wait_exit_unreaped(pid);
    lifeline.reset();
    log_info(fmt::format("[mavu-capture] exited: {}", describe_wait(outcome)));
    let_go_of(pid);
    // The reason for an end is among the helper's last lines.
    run->wait_output(LAST_LINES_WAIT);
    if (!end_by_itself(app, *run)) keep_late_file(app, *run);
    reap(pid);
}

} // namespace recorder
