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

// The sampler runs while true. Set by start_tracking, cleared by stop_tracking (a recording's
// start, its stop or its exit watcher); read by the sampler thread.
inline std::atomic<bool> TRACKING{false};
// No samples are taken while true; the clock keeps running. Set by pause_recording and cleared
// by resume_recording and start_tracking; read by the sampler thread.
inline std::atomic<bool> PAUSED{false};
// Zero of the cursor clock; empty while not tracking. Set and emptied by start_tracking and
// stop_tracking; held by the sampler for a whole sample; read by the helper's output reader for
// the first frame's time.
inline Mutex<std::optional<std::chrono::steady_clock::time_point>> START_TIME;
// The samples of the current recording, in sampling order. Appended to by the sampler thread;
// cleared by start_tracking and taken by stop_tracking.
inline Mutex<std::vector<CursorEvent>> EVENTS;

using Fingerprint = std::pair<std::vector<std::uint8_t>, CursorShape>;
// The images of the standard cursors, built once per process on first use by whichever thread
// samples first; read under its lock by every sample.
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
