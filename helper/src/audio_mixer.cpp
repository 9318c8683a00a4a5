/*
 * Lays each source's interleaved float chunks onto a shared timeline counted in frames from the
 * origin, and sums them. Until a source has gathered `settle` frames, add only buffers its chunks;
 * settle then places them all, back-dated from the latest chunk's stamp. Each later chunk goes
 * straight to place, which keeps the source's own sample count or pads or drops to follow its
 * stamps, and trims whatever falls before emitted_. Every source keeps a pending buffer starting
 * at emitted_. take sums these buffers, clamps the result and advances emitted_, while ready_until
 * and delivered tell the caller how far it may take.
 */
#include "audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

namespace mavu {

AudioMixer::AudioMixer(int channels, int sample_rate, int sources, Tuning tuning)
    : channels_(channels), sample_rate_(sample_rate), tuning_(tuning),
      sources_(static_cast<std::size_t>(sources)) {}

std::int64_t AudioMixer::position_of(std::int64_t time_ns) const {
    // Rounds to the nearest frame; at 48,000 Hz, a stamp 10 ms after the origin gives frame 480.
    return std::llround(static_cast<double>(time_ns - origin_ns_) * sample_rate_ / 1e9);
}

void AudioMixer::add(int index, std::int64_t start_ns, std::span<const float> samples) {
    Source& source = sources_.at(static_cast<std::size_t>(index));
    if (source.ended || samples.empty()) {
        return;
    }
    if (source.write_position) {
        place(source, position_of(start_ns), samples);
        return;
    }
    // Frames buffered before this chunk, so settle can back-date the whole buffer from this
    // chunk's stamp.
    source.frames_before_latest = static_cast<std::int64_t>(source.settling.size()) / channels_;
    source.latest_start_ns = start_ns;
    source.settling.insert(source.settling.end(), samples.begin(), samples.end());
    if (static_cast<std::int64_t>(source.settling.size()) / channels_ >= tuning_.settle) {
        settle(source);
    }
}

void AudioMixer::settle(Source& source) {
    if (source.settling.empty()) {
        return;
    }
    std::vector<float> samples;
    samples.swap(source.settling);
    // E.g. three 480-frame chunks, the latest stamped at frame 960: frames_before_latest is 960,
    // so the buffer starts at 960 − 960 = 0.
    place(source, position_of(source.latest_start_ns) - source.frames_before_latest, samples);
}

void AudioMixer::settle_all() {
    for (Source& source : sources_) {
        if (!source.ended) {
            settle(source);
        }
    }
}

void AudioMixer::place(Source& source, std::int64_t measured, std::span<const float> samples) {
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels_;
    std::int64_t at = measured;
    std::int64_t skip = 0;
    if (source.write_position) {
        const std::int64_t expected = *source.write_position;
        const std::int64_t drift = measured - expected;
        // Within tolerance the stamp is ignored and the chunk follows on exactly. A positive drift
        // leaves a gap that the resize below fills with silence.
        if (std::llabs(drift) <= tuning_.drift_tolerance) {
            at = expected;
        } else if (drift > 0) {
            source.stats.padded += drift;
        } else {
            // Samples for a stretch that is already filled: the overlap goes.
            skip = std::min(frames, expected - measured);
            source.stats.dropped += skip;
        }
    }
    // write_position never moves backwards, even when a drop leaves `at + frames` short of it.
    source.write_position = std::max(source.write_position.value_or(at), at + frames);

    // Whatever falls before the origin or before the mix already taken is too late.
    if (const std::int64_t late = emitted_ - (at + skip); late > 0) {
        const std::int64_t discarded = std::min(late, frames - skip);
        skip += discarded;
        if (at + skip > 0) {
            source.stats.late += std::min(discarded, at + skip);
        }
    }
    if (skip >= frames) {
        return;
    }
    const std::int64_t first = at + skip;
    // The sample offset of `first` inside pending, which begins at emitted_.
    const auto offset = static_cast<std::size_t>((first - emitted_) * channels_);
    // Earlier writes never reach past `first`, so this only pads silence.
    source.pending.resize(std::max(source.pending.size(), offset), 0.0F);
    source.pending.insert(source.pending.end(),
                          samples.begin() + static_cast<std::ptrdiff_t>(skip * channels_),
                          samples.end());
}

void AudioMixer::end_source(int index) {
    sources_.at(static_cast<std::size_t>(index)).ended = true;
}

std::int64_t AudioMixer::ready_until(std::int64_t now_position) const {
    // Each live source holds the mix back to what it has delivered, but never below now − max_lag;
    // a source not yet placed is bounded only by that lag limit. With no live source the lag limit
    // alone applies, and the result never falls below emitted_.
    const std::int64_t lag_limit = now_position - tuning_.max_lag;
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    bool any_live = false;
    for (const Source& source : sources_) {
        if (source.ended) {
            continue;
        }
        any_live = true;
        const std::int64_t delivered =
            source.write_position.value_or(std::numeric_limits<std::int64_t>::min());
        limit = std::min(limit, std::max(delivered, lag_limit));
    }
    if (!any_live) {
        limit = lag_limit;
    }
    return std::max(limit, emitted_);
}

bool AudioMixer::delivered(std::int64_t position) const {
    return std::ranges::all_of(sources_, [&](const Source& source) {
        return source.ended || (source.write_position && *source.write_position >= position);
    });
}

std::vector<float> AudioMixer::take(std::int64_t frames) {
    const auto count = static_cast<std::size_t>(frames * channels_);
    std::vector<float> mix(count, 0.0F);
    for (Source& source : sources_) {
        // A source with less pending than requested adds silence for the rest of the span.
        const std::size_t available = std::min(count, source.pending.size());
        for (std::size_t i = 0; i < available; ++i) {
            mix[i] += source.pending[i];
        }
        source.pending.erase(source.pending.begin(),
                             source.pending.begin() + static_cast<std::ptrdiff_t>(available));
    }
    for (float& sample : mix) {
        sample = std::clamp(sample, -1.0F, 1.0F);
    }
    emitted_ += frames;
    return mix;
}

} // namespace mavu
