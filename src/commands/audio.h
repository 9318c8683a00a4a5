#pragma once

#include "page_bridge/dispatcher.h"
#include "util/process.h"

#include <sys/types.h>

namespace commands::audio {

// Adds this module's page commands to the table.
void add_commands(CommandTable& table);

CommandResult get_cameras(App& app, const Args& args, const Caller& caller);
CommandResult get_audio_devices(App& app, const Args& args, const Caller& caller);
CommandResult select_mic(App& app, const Args& args, const Caller& caller);
CommandResult select_camera(App& app, const Args& args, const Caller& caller);
CommandResult request_mic_access(App& app, const Args& args, const Caller& caller);
CommandResult request_camera_access(App& app, const Args& args, const Caller& caller);
CommandResult start_mic_monitor(App& app, const Args& args, const Caller& caller);
CommandResult stop_mic_monitor(App& app, const Args& args, const Caller& caller);

// Thread bodies of one running monitor; the readers own their end of the pipe.
void read_mic_monitor_stdout(AppHandle& handle, UniqueFd out);
void read_mic_monitor_stderr(UniqueFd err);
// Reaps the monitor when it exits and forgets its id if it is still the recorded one.
void watch_mic_monitor_exit(state::AppState& state, pid_t pid);

} // namespace commands::audio
