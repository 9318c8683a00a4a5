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

namespace state {

// Managed state: created once by main and shared by every command for the life of the process.
// Each member is guarded by its own lock and may be read from any thread.
struct AppState {
    // Written by main (the stored credentials), a completed sign-in (the callback server's thread
    // or a deep link) and the set_auth / sign_out commands; read by the auth commands, publishing
    // and the tray's dashboard.
    Mutex<AuthInfo> session;
    // Written by the device and setting commands; copied by a recording's start.
    Mutex<RecordingSettings> recording_settings;
    // Written by the recorder when a recording is kept (a stop's task, or the exit watcher for a
    // recording that ended by itself or a late file); read by publishing; emptied by discard,
    // which holds the lock while it deletes the files.
    Mutex<std::optional<LastRecording>> last_recording;
    // Set by the microphone monitor's start; cleared by its exit watcher or taken by
    // stop_mic_monitor_process, which signals under this lock.
    Mutex<std::optional<std::uint32_t>> mic_monitor_pid;
    // Idle → Recording (start) ⇄ Paused (pause/resume) → Stopping (a stop or the exit watcher) →
    // Idle. Changed by the recorder under its start lock and by pause/resume; read by any thread.
    Mutex<RecordingState> recording_state{RecordingState::Idle};
};

// ---- Local file server registry ---------------------------------------------------------------

// Port of the local file server: set once by the setup hook (main thread) after binding; read by
// whoever registers a file to serve.
inline Mutex<std::optional<std::uint16_t>> FILE_SERVER_PORT;
// Key → every file handed to the studio. Added to by the publishing commands (their tasks); read
// by the file server's connection threads, which copy an entry out before serving it. Entries
// are never removed.
inline Mutex<std::unordered_map<std::string, LocalFile>> SERVED_FILES;

// ---- Microphone monitor -----------------------------------------------------------------------

// The one way the microphone monitor is stopped: take its id out of mic_monitor_pid and send it
// SIGTERM while holding that lock, so no other stop can signal the same id twice.
void stop_mic_monitor_process(AppState& state);

} // namespace state
