#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mavu {

// Mixes several capture sources into one track on a common time line.
//
// Positions count sample frames from the origin (the first video frame). Each source follows
// its own sample count as long as that stays within `drift_tolerance` of the time stamps its
// chunks carry; when it drifts further (a stall, a clock running at another rate) the mixer
// pads silence or drops samples to get back in step. A source that lags more than `max_lag`
// behind real time stops holding the mix back and is heard as silence until it catches up.
//
// The first time stamps of a stream are the least reliable (PulseAudio's latency figures take a
// moment to settle), so a source is placed on the time line only once `settle` frames have
// come, by the stamp of its latest chunk.
class AudioMixer {
public:
    struct Tuning {
        std::int64_t drift_tolerance = 0; // frames
        std::int64_t max_lag = 0;         // frames
        std::int64_t settle = 0;          // frames
    };

    AudioMixer(int channels, int sample_rate, int sources, Tuning tuning);

    void set_origin(std::int64_t origin_ns) { origin_ns_ = origin_ns; }
    std::int64_t position_of(std::int64_t time_ns) const;

    // `samples` are interleaved; the chunk's first frame was captured at `start_ns`.
    void add(int source, std::int64_t start_ns, std::span<const float> samples);
    // The source delivers nothing more and stops holding the mix back.
    void end_source(int source);
    // Places what sources have delivered so far even if they have not settled yet.
    void settle_all();

    // Where the mix can be taken up to when real time is at `now_position`.
    std::int64_t ready_until(std::int64_t now_position) const;
    // True when every live source has delivered up to `position`.
    bool delivered(std::int64_t position) const;

    // Mixes the next `frames` frames (silence where a source has nothing) and moves on.
    std::vector<float> take(std::int64_t frames);
    std::int64_t emitted() const { return emitted_; }

    struct SourceStats {
        std::int64_t padded = 0;  // frames of silence inserted
        std::int64_t dropped = 0; // frames discarded to get back in step
        std::int64_t late = 0;    // frames that came after the mix had moved past them
    };
    SourceStats stats(int source) const { return sources_.at(source).stats; }

private:
    struct Source {
        std::optional<std::int64_t> write_position;
        std::vector<float> pending;  // frames from emitted_ on
        std::vector<float> settling; // before the first placement
        std::int64_t latest_start_ns = 0;
        std::int64_t frames_before_latest = 0;
        bool ended = false;
        SourceStats stats;
    };

    void place(Source& source, std::int64_t measured, std::span<const float> samples);
    void settle(Source& source);

    const int channels_;
    const int sample_rate_;
    const Tuning tuning_;
    std::int64_t origin_ns_ = 0;
    std::int64_t emitted_ = 0;
    std::vector<Source> sources_;
};

} // namespace mavu
