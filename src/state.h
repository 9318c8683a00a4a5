// The application's shared state, the log buffer and the process-wide statics of the shell.
#pragma once

#include "types.h"
#include "util/mutex.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace state {

// Managed state: created once by main and shared by every command for the life of the process.
struct AppState {
    Mutex<AuthInfo> session;
    Mutex<RecordingSettings> recording_settings;
    Mutex<std::optional<LastRecording>> last_recording;
    Mutex<std::optional<std::uint32_t>> mic_monitor_pid;
    Mutex<RecordingState> recording_state{RecordingState::Idle};
};

} // namespace state

// ---- Log buffer -------------------------------------------------------------------------------

inline constexpr std::size_t LOG_BUFFER_CAPACITY = 2000;

// The recent log lines, oldest first. Always the innermost lock of the program.
inline Mutex<std::deque<std::string>> LOG_BUFFER;

// Appends one line, dropping the oldest when the buffer is full. Prints nothing.
void push_log(std::string line);
// A copy of the buffer, oldest first.
std::vector<std::string> get_logs();

// The logging rule: an informational line goes to standard output and into the buffer
// unchanged; an error line goes to standard error and into the buffer behind "ERR: ".
void log_info(std::string_view text);
void log_error(std::string_view text);

namespace state {

// ---- Local file server registry ---------------------------------------------------------------

// Port of the local file server, set once by the setup hook after binding.
inline Mutex<std::optional<std::uint16_t>> FILE_SERVER_PORT;
// Key → local file path of every file handed to the studio. Entries are never removed.
inline Mutex<std::unordered_map<std::string, std::string>> SERVED_FILES;

// ---- Microphone monitor -----------------------------------------------------------------------

// The one way the microphone monitor is stopped: take its id out of mic_monitor_pid and send it
// SIGTERM while holding that lock, so no other stop can signal the same id twice.
void stop_mic_monitor_process(AppState& state);

} // namespace state
