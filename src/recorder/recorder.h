// Recording: runs the capture helper and turns what it records into the last recording.
//
// Control of the capture helper during a recording: starting it with the recording's options,
// the three threads that follow it, and the stop that turns its files and the cursor samples
// into the last recording.
#pragma once

#include "app.h"
#include "util/mutex.h"
#include "util/process.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace recorder {

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DisplayOrigin {
    double x = 0;
    double y = 0;
};

// Process id of the running helper; 0 when none. Set by a start under its start lock; read and
// signalled by a stop, and cleared by the exit watcher, both under the recorder's signal lock.
inline std::atomic<std::uint32_t> CAPTURE_PID{0};
// The files the helper records into. Set by a start under its start lock; taken by the stop, or
// by the exit watcher when the recording ended by itself.
inline Mutex<std::optional<std::filesystem::path>> VIDEO_OUTPUT_PATH;
inline Mutex<std::optional<std::filesystem::path>> WEBCAM_OUTPUT_PATH; // empty: no webcam
// Size of the recorded display. Set by a start; read when the cursor track is kept (a stop's
// task or the exit watcher).
inline Mutex<DisplaySize> RECORDED_DISPLAY_SIZE;
// Top-left corner, in global coordinates, of the display RECORDED_DISPLAY_SIZE comes from: the
// stop makes the cursor samples relative to it. Written and read like RECORDED_DISPLAY_SIZE.
inline Mutex<DisplayOrigin> RECORDED_DISPLAY_ORIGIN;
// Cursor-clock time at which the helper reported its first video frame. Zeroed by a start, set
// by the helper's standard output reader, read when the cursor track is kept.
inline Mutex<double> CURSOR_VIDEO_OFFSET_MS;

enum class CaptureMode { Screen, Window, Area };

// "screen", "window" or "area", exactly; nothing for any other text.
std::optional<CaptureMode> parse_capture_mode(std::string_view text);
std::string_view capture_mode_text(CaptureMode mode);

// What stop_recording answers.
struct StoppedRecording {
    double duration_seconds = 0;
    bool exists = false;
    std::string video_path;
    bool webcam_exists = false;
    std::optional<std::string> webcam_path;

    nlohmann::json to_json() const;
};

// Starts a recording; the status must be Idle (else "Already recording"). Stops the microphone
// monitor first. The helper gets a pipe as its standard input whose write end only this
// process holds: when the program ends in any way, the helper sees the end of that pipe and
// finishes its files.
std::expected<void, std::string> start(App& app, CaptureMode mode,
                                       std::optional<std::uint32_t> window_id,
                                       std::optional<std::uint32_t> display_id);

// Stops the recording in progress (else "Not recording") and stores it as the last recording.
// A stop that comes while a start is still on its way to the helper waits for that start.
std::expected<StoppedRecording, std::string> stop(App& app);

// The error when the helper is missing at its path; names the full path.
std::string helper_missing_error(const std::filesystem::path& path);
std::string capture_spawn_error(std::string_view system_error);

// The reason a recording that ended by itself gives when its helper left no words of its own.
inline constexpr std::string_view ENDED_UNEXPECTEDLY = "The recorder stopped unexpectedly";

// What one helper run has told the program, shared by its threads and the stop.
struct CaptureRun;

// Thread bodies, one set per helper run; the readers own their end of the pipe.
// The standard output's "ERROR:", "WARNING:" and "FINISHING" lines go into the run (warnings
// also to the toolbar).
void read_capture_stdout(UniqueFd out, const std::shared_ptr<CaptureRun>& run, AppHandle& handle);
void read_capture_stderr(UniqueFd err);
// Holds the helper's lifeline until the helper has exited. A helper that exits while its
// recording runs and no stop has it ends the recording: what it finished is kept as the last
// recording and the toolbar is told why.
void watch_capture_exit(App& app, const std::shared_ptr<CaptureRun>& run, UniqueFd lifeline);

} // namespace recorder
