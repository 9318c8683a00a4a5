// The cursor tracker: while a recording runs, a thread of its own samples the pointer position,
// the left button and the cursor's shape about every 16 ms into EVENTS.
#pragma once

#include "platform.h"
#include "types.h"
#include "util/mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace recorder::cursor {

// The sampler runs while true.
inline std::atomic<bool> TRACKING{false};
// No samples are taken while true; the clock keeps running.
inline std::atomic<bool> PAUSED{false};
// Zero of the cursor clock; empty while not tracking.
inline Mutex<std::optional<std::chrono::steady_clock::time_point>> START_TIME;
// The samples of the current recording, in sampling order.
inline Mutex<std::vector<CursorEvent>> EVENTS;

using Fingerprint = std::pair<std::vector<std::uint8_t>, CursorShape>;
// The images of the standard cursors, built once per process on first use.
inline Mutex<std::optional<std::vector<Fingerprint>>> CURSOR_FINGERPRINTS;

struct CursorState {
    double x = 0;
    double y = 0;
    bool pressed = false;
    CursorShape shape = CursorShape::Arrow;
    bool operator==(const CursorState&) const = default;
};

// Clears the samples, loads the cursor images, then starts the clock and the sampler thread (one
// sample per period).
void start_tracking(Platform& platform, std::chrono::milliseconds sample_period);
// Stops the sampler, waits `settle` for a sample in progress, and takes the samples.
std::vector<CursorEvent> stop_tracking(std::chrono::milliseconds settle);
// Milliseconds on the cursor clock; 0 while not tracking.
double elapsed_ms();

// How many passes the sampler has finished, paused ones included. Once it has moved on from the
// value read after PAUSED or TRACKING was changed, the pass that might not have seen the change
// is over.
std::uint64_t sampling_passes();

void cursor_sampling_loop(Platform& platform, std::chrono::milliseconds sample_period);
CursorState get_cursor_state(Platform& platform);

} // namespace recorder::cursor
