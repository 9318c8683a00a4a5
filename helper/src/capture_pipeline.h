#pragma once

#include "av.h"
#include "bounded_queue.h"
#include "changed_rows.h"
#include "guard.h"
#include "output.h"

#include <cstdint>
#include <functional>
#include <thread>

namespace mavu {

// A packet as a device delivered it, with the monotonic time of its capture and, where the
// device can tell, the rows of its picture that changed since the packet before it.
struct CapturedPacket {
    av::PacketPtr packet;
    std::int64_t capture_ns = 0;
    ChangedRows changed;
};

// The two threads of a capture and the queue between them: one reads the device, the other
// converts and encodes, so a slow encoder costs frames instead of delaying capture.
class CapturePipeline {
public:
    explicit CapturePipeline(std::size_t capacity) : queue_(capacity) {}
    ~CapturePipeline() { join(); }
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    // The queue closes when `capture` returns, and `encode` then drains what is left. What
    // either throws is a fault for `failure`; an encoder that gave up still takes everything,
    // so capture never waits for it.
    void start(std::function<void()> capture, std::function<void()> encode,
               const FaultHandler& failure) {
        start_capture(std::move(capture), failure);
        start_encode(std::move(encode), failure);
    }
    // The two halves of start(), for an encoder that is set up while capture already runs:
    // what is captured meanwhile waits in the queue. `failure` outlives the threads.
    void start_capture(std::function<void()> capture, const FaultHandler& failure) {
        capture_ = std::thread([this, capture = std::move(capture), &failure] {
            run_guarded(failure, capture);
            queue_.close();
        });
    }
    void start_encode(std::function<void()> encode, const FaultHandler& failure) {
        encode_ = std::thread([this, encode = std::move(encode), &failure] {
            run_guarded(failure, encode);
            discard_rest();
        });
    }

    // Waits for both threads; the owner has told its capture loop to end.
    void join() {
        if (capture_.joinable()) {
            capture_.join();
        }
        queue_.close();
        if (encode_.joinable()) {
            encode_.join();
        }
    }

    BoundedQueue<CapturedPacket>& queue() { return queue_; }

private:
    void discard_rest() {
        while (queue_.pop()) {
        }
    }

    BoundedQueue<CapturedPacket> queue_;
    std::thread capture_;
    std::thread encode_;
};

} // namespace mavu
