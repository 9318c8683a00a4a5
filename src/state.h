// The application's shared state and the process-wide statics of the shell.
#pragma once

#include "log.h"
#include "types.h"
#include "util/held_file.h"
#include "util/mutex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace state {

// Managed state: created once by main and shared by every command for the life of the process.
struct AppState {
    Mutex<AuthInfo> session;
    Mutex<RecordingSettings> recording_settings;
    Mutex<std::optional<LastRecording>> last_recording;
    Mutex<std::optional<std::uint32_t>> mic_monitor_pid;
    Mutex<RecordingState> recording_state{RecordingState::Idle};
};

// ---- Local file server registry ---------------------------------------------------------------

// Port of the local file server, set once by the setup hook after binding.
inline Mutex<std::optional<std::uint16_t>> FILE_SERVER_PORT;
// What a key serves: a file named by its path, opened afresh for every request, or a file held
// open since it was picked, whose name no longer matters.
using ServedFile = std::variant<std::string, SharedFile>;
// Key → every file handed to the studio. Entries are never removed.
inline Mutex<std::unordered_map<std::string, ServedFile>> SERVED_FILES;

// ---- Microphone monitor -----------------------------------------------------------------------

// The one way the microphone monitor is stopped: take its id out of mic_monitor_pid and send it
// SIGTERM while holding that lock, so no other stop can signal the same id twice.
void stop_mic_monitor_process(AppState& state);

} // namespace state
