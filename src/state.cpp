/*
 * Holds the pid slot's lock through the signal; when the slot is already empty, nothing is
 * signalled.
 */
#include "state.h"

#include <csignal>
#include <optional>
#include <signal.h>
#include <sys/types.h>
#include <utility>

namespace state {

void stop_mic_monitor_process(AppState& state) {
    auto pid = state.mic_monitor_pid.lock();
    if (auto id = std::exchange(*pid, std::nullopt)) {
        ::kill(static_cast<pid_t>(*id), SIGTERM);
    }
}

} // namespace state
