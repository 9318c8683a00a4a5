#include "audio_recorder.h"

#include "av.h"
#include "clock.h"
#include "failure_point.h"
#include "guard.h"
#include "mp4_file.h"
#include "output.h"
#include "pulse.h"
#include "recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mavu {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMsFrames = AudioRecorder::kSampleRate / 1000;
// Jitter of the time stamps stays well inside this; beyond it the source has really drifted.
constexpr std::int64_t kDriftToleranceFrames = 40 * kMsFrames;
// Time stamps are trusted once this much has come from a source.
constexpr std::int64_t kSettleFrames = 200 * kMsFrames;
// A source this far behind real time no longer holds the mix back. Wireless microphones run
// a few hundred milliseconds behind.
constexpr std::int64_t kMaxLagFrames = 500 * kMsFrames;
// How often the mixing thread takes in what has come: an AAC frame is 1024 samples, 21 ms.
constexpr auto kMixPeriod = 20ms;
// How long the finish waits for sound captured before the stop to come through.
constexpr auto kTailWait = 750ms;
// Before the first video frame only the most recent sound can still matter.
constexpr std::int64_t kKeepBeforeOriginNs = 1'000'000'000;

Fault sound_fault(const std::string& detail) {
    return {"The sound cannot be recorded; recording without it", "recording without sound: " + detail};
}

} // namespace

AudioRecorder::AudioRecorder(Mp4File& file, std::size_t source_count)
    : file_(file), frame_(av::make_frame()), packet_(av::make_packet()),
      mixer_(kChannels, kSampleRate, static_cast<int>(source_count),
             {kDriftToleranceFrames, kMaxLagFrames, kSettleFrames}) {}

AudioRecorder::~AudioRecorder() {
    {
        std::lock_guard guard(lock_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Streams stop calling back before the rest goes away.
    streams_.clear();
}

std::expected<std::unique_ptr<AudioRecorder>, Fault>
AudioRecorder::open(pulse::Client& client, const std::vector<Input>& inputs, Mp4File& file) {
    std::unique_ptr<AudioRecorder> recorder(new AudioRecorder(file, inputs.size()));
    recorder->inputs_ = inputs;
    recorder->opened_.assign(inputs.size(), false);
    recorder->lost_ns_.assign(inputs.size(), 0);
    if (auto opened = recorder->open_encoder(); !opened) {
        return std::unexpected(opened.error());
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        recorder->open_input(client, static_cast<int>(i));
    }
    if (recorder->streams_.empty()) {
        // Each input has been reported already.
        return std::unexpected(Fault{"", "recording without sound: no audio input could be opened"});
    }
    return recorder;
}

std::expected<void, Fault> AudioRecorder::open_encoder() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        return std::unexpected(sound_fault(std::string("this FFmpeg build has no AAC encoder")));
    }
    encoder_.reset(avcodec_alloc_context3(codec));
    AVCodecContext* encoder = encoder_.get();
    if (encoder == nullptr) {
        return std::unexpected(sound_fault(std::string("out of memory for the audio encoder")));
    }
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = kSampleRate;
    av_channel_layout_default(&encoder->ch_layout, kChannels);
    encoder->bit_rate = 160'000;
    encoder->time_base = AVRational{1, kSampleRate};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int err = avcodec_open2(encoder, codec, nullptr); err < 0) {
        return std::unexpected(sound_fault("cannot open the AAC encoder: " + av::error_text(err)));
    }
    AVFrame* frame = frame_.get();
    frame->format = encoder->sample_fmt;
    frame->sample_rate = kSampleRate;
    frame->nb_samples = encoder->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    if (const int err = av_frame_get_buffer(frame, 0); err < 0) {
        return std::unexpected(sound_fault("out of memory for sound: " + av::error_text(err)));
    }
    return {};
}

// An input that cannot be opened is told and left out.
void AudioRecorder::open_input(pulse::Client& client, int source) {
    const Input& input = inputs_[static_cast<std::size_t>(source)];
    const bool microphone = input.microphone;
    auto on_data = [this, source](std::int64_t start_ns, std::span<const float> samples) {
        take_chunk(source, start_ns, samples);
    };
    auto on_end = [this, source, microphone, &client](const std::string& reason) {
        // Without the server every input ends; the recording says so once, and ends.
        if (client.connected()) {
            report_warning(
                {microphone ? "The microphone was disconnected; recording goes on without it"
                            : "The system sound was lost; recording goes on without it",
                 "audio input lost, recording goes on without it: " + reason});
        }
        end_input(source);
    };
    // A microphone that goes away ends its stream, rather than the server moving it to another
    // input (the system sound's monitor, at worst) without a word.
    auto stream = client.record(input.device, kChannels, kSampleRate, 10ms, std::move(on_data),
                                std::move(on_end), microphone);
    if (!stream) {
        report_warning({microphone ? "The microphone cannot be recorded; recording without it"
                                   : "The system sound cannot be recorded; recording without it",
                        "recording without " + input.label + ": " + stream.error()});
        mixer_.end_source(source);
        return;
    }
    opened_[static_cast<std::size_t>(source)] = true;
    streams_.push_back(std::move(*stream));
}

// On the client's thread.
void AudioRecorder::take_chunk(int source, std::int64_t start_ns, std::span<const float> samples) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        chunks_.push_back({source, start_ns, {samples.begin(), samples.end()}});
        // The mixing thread takes the chunks in every kMixPeriod, about an encoder frame's
        // worth; only the finish waits on each one.
        wake = finishing_;
    }
    if (wake) {
        changed_.notify_one();
    }
}

// On the client's thread.
void AudioRecorder::end_input(int source) {
    {
        std::lock_guard guard(lock_);
        ended_sources_.push_back(source);
        lost_ns_[static_cast<std::size_t>(source)] = monotonic_ns();
    }
    changed_.notify_one();
}

std::expected<void, std::string> AudioRecorder::add_stream() {
    auto stream_index = file_.add_stream(encoder_.get());
    if (!stream_index) {
        return std::unexpected(stream_index.error());
    }
    stream_index_ = *stream_index;
    return {};
}

void AudioRecorder::start(Timeline& timeline, FaultHandler failure) {
    timeline_ = &timeline;
    failure_ = std::move(failure);
    thread_ = std::thread([this] { run_guarded(failure_, [this] { mix_loop(); }); });
}

void AudioRecorder::request_stop(std::int64_t stop_ns) {
    {
        std::lock_guard guard(lock_);
        stop_ns_ = stop_ns;
    }
    changed_.notify_all();
}

std::expected<void, Fault> AudioRecorder::finish() {
    {
        std::lock_guard guard(lock_);
        end_ns_ = timeline_ != nullptr ? timeline_->end_ns.load() : 0;
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    streams_.clear();
    return {};
}

// Moves the captured chunks into the mixer; false while the origin is not known yet.
bool AudioRecorder::drain_chunks(std::unique_lock<std::mutex>& guard) {
    const std::int64_t origin = timeline_->origin_ns.load();
    if (origin == 0) {
        const std::int64_t horizon = monotonic_ns() - kKeepBeforeOriginNs;
        std::erase_if(chunks_, [&](const Chunk& chunk) { return chunk.start_ns < horizon; });
        return false;
    }
    std::vector<Chunk> chunks;
    std::vector<int> ended;
    chunks.swap(chunks_);
    ended.swap(ended_sources_);
    guard.unlock();
    mixer_.set_origin(origin);
    for (const Chunk& chunk : chunks) {
        mixer_.add(chunk.source, chunk.start_ns, chunk.samples);
    }
    for (int source : ended) {
        mixer_.end_source(source);
    }
    guard.lock();
    return true;
}

void AudioRecorder::mix_loop() {
    const int frame_size = encoder_->frame_size;
    std::unique_lock guard(lock_);
    while (!finishing_) {
        changed_.wait_for(guard, kMixPeriod);
        if (!drain_chunks(guard)) {
            continue;
        }
        failure_point("sound-mixing");
        std::int64_t limit = mixer_.ready_until(mixer_.position_of(monotonic_ns()));
        if (stop_ns_ != 0) {
            limit = std::min(limit, mixer_.position_of(stop_ns_));
        }
        guard.unlock();
        while (limit - mixer_.emitted() >= frame_size) {
            encode(frame_size);
        }
        guard.lock();
    }
    if (end_ns_ == 0 || timeline_->origin_ns.load() == 0) {
        return; // given up, or no video to line up with
    }

    // The last moments before the stop are still on their way from the server.
    const std::int64_t end = mixer_.position_of(end_ns_);
    const auto deadline = std::chrono::steady_clock::now() + kTailWait;
    while (true) {
        drain_chunks(guard);
        mixer_.settle_all(); // no time left to wait for steadier time stamps
        if (mixer_.delivered(end) || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        changed_.wait_until(guard, deadline);
    }
    guard.unlock();
    while (mixer_.emitted() < end) {
        encode(std::min<std::int64_t>(frame_size, end - mixer_.emitted()));
    }
    if (const int err = avcodec_send_frame(encoder_.get(), nullptr); err >= 0) {
        write_packets();
    }
}

void AudioRecorder::encode(std::int64_t frames) {
    const std::int64_t pts = mixer_.emitted();
    const std::vector<float> mix = mixer_.take(frames);
    if (encoder_failed_) {
        return;
    }
    AVFrame* frame = frame_.get();
    if (const int err = av_frame_make_writable(frame); err < 0) {
        return fail("out of memory for sound: " + av::error_text(err));
    }
    frame->nb_samples = static_cast<int>(frames);
    frame->pts = pts;
    for (int channel = 0; channel < kChannels; ++channel) {
        auto* plane = reinterpret_cast<float*>(frame->extended_data[channel]);
        for (std::int64_t i = 0; i < frames; ++i) {
            plane[i] = mix[static_cast<std::size_t>(i * kChannels + channel)];
        }
    }
    if (const int err = avcodec_send_frame(encoder_.get(), frame); err < 0) {
        return fail("the AAC encoder refused sound: " + av::error_text(err));
    }
    write_packets();
}

// The sound ends here; the recording ends with it, as the user would not know otherwise.
void AudioRecorder::fail(const std::string& detail) {
    encoder_failed_ = true;
    if (failure_) {
        failure_({"The sound recording failed", detail});
    }
}

void AudioRecorder::write_packets() {
    while (avcodec_receive_packet(encoder_.get(), packet_.get()) >= 0) {
        file_.write(packet_.get(), stream_index_, encoder_->time_base);
    }
}

std::string AudioRecorder::summary() const {
    std::string text;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (!opened_[i]) {
            continue;
        }
        const auto stats = mixer_.stats(static_cast<int>(i));
        text += text.empty() ? "" : "; ";
        text += inputs_[i].label;
        if (lost_ns_[i] != 0) {
            const std::int64_t origin = timeline_ != nullptr ? timeline_->origin_ns.load() : 0;
            text += " (until " + describe_seconds(std::max<std::int64_t>(0, lost_ns_[i] - origin)) +
                    ")";
        }
        text += ": " + std::to_string(stats.padded / kMsFrames) +
                " ms padded, " + std::to_string(stats.dropped / kMsFrames) + " ms dropped, " +
                std::to_string(stats.late / kMsFrames) + " ms late";
    }
    return text;
}

} // namespace mavu
