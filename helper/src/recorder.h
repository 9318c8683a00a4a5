#pragma once

#include "output.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace mavu {

// The time line the recorders of a recording share, on the monotonic clock. Its zero is the
// capture time of the screen's first frame, which the screen sets; the end of its last frame is
// set by the screen's finish, and the sound is kept up to there.
struct Timeline {
    std::atomic<std::int64_t> origin_ns{0};
    std::atomic<std::int64_t> end_ns{0};
};

// The life of each recorder of a recording (the screen, the sound, the camera), as the recording
// drives them all. A recorder is opened by a factory of its own, and may hear its input from
// there on; then, in this order:
class Recorder {
public:
    Recorder() = default;
    virtual ~Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Records on `timeline` from here on. A fault of one of its threads goes to `failure`, which
    // ends the recording; both outlive the recorder's threads.
    virtual void start(Timeline& timeline, FaultHandler failure) = 0;
    // Takes in nothing captured after `stop_ns`; returns at once.
    virtual void request_stop(std::int64_t stop_ns) = 0;
    // While it finishes: what is left, for the progress lines. Called from another thread.
    virtual std::string left() = 0;
    // Waits for its threads and completes what it recorded (after a fault too, with what came
    // until then). The fault is why nothing of it could be kept.
    virtual std::expected<void, Fault> finish() = 0;
};

} // namespace mavu
