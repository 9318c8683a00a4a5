#pragma once

#include "audio_mixer.h"
#include "av.h"
#include "mp4_file.h"
#include "output.h"
#include "pulse.h"
#include "recorder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace mavu {

// Microphone and system sound from PulseAudio, mixed into the AAC track of an MP4 file on the
// time line of the video.
class AudioRecorder : public Recorder {
public:
    struct Input {
        std::string device; // a source name; empty for the default source
        std::string label;  // for messages
        bool microphone = true; // else the system sound
    };

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;

    // Inputs that cannot be opened are reported (a warning for the user) and left out; an error
    // only when none opens. An input lost later is reported the same way, and the recording goes
    // on without it.
    // The inputs are heard from here on; what comes before the first video frame is kept for a
    // moment and then dropped.
    static std::expected<std::unique_ptr<AudioRecorder>, Fault>
    open(pulse::Client& client, const std::vector<Input>& inputs, Mp4File& file);
    // Adds the sound's stream to the file; before the file starts.
    std::expected<void, std::string> add_stream();
    ~AudioRecorder() override;

    // Mixing starts once the time line has its origin; after the file started. `failure` hears
    // of a fault of the mixing thread (the encoder refused sound).
    void start(Timeline& timeline, FaultHandler failure) override;
    // Nothing after `stop_ns` is mixed until finish() says where the video ends.
    void request_stop(std::int64_t stop_ns) override;
    std::string left() override { return "the sound"; }
    // Waits briefly for sound captured up to the end of the time line to arrive, mixes up to
    // exactly there, drains the encoder and stops. Nothing is mixed past a stop when the time
    // line has no end (no frame).
    std::expected<void, Fault> finish() override;

    // What was recorded: each input that was heard, until when when it was lost, and how well
    // it kept in step.
    std::string summary() const;

private:
    struct Chunk {
        int source = 0;
        std::int64_t start_ns = 0;
        std::vector<float> samples;
    };

    AudioRecorder(Mp4File& file, std::size_t source_count);
    std::expected<void, Fault> open_encoder();
    void open_input(pulse::Client& client, int source);
    void take_chunk(int source, std::int64_t start_ns, std::span<const float> samples);
    void end_input(int source);
    void mix_loop();
    bool drain_chunks(std::unique_lock<std::mutex>& guard);
    void encode(std::int64_t frames);
    void fail(const std::string& detail);
    void write_packets();

    Mp4File& file_;
    int stream_index_ = 0;
    av::CodecPtr encoder_;
    av::FramePtr frame_;
    av::PacketPtr packet_;
    AudioMixer mixer_;
    std::vector<Input> inputs_;
    std::vector<bool> opened_;
    std::vector<std::int64_t> lost_ns_; // when an input ended, 0 while it delivers
    std::vector<std::unique_ptr<pulse::RecordStream>> streams_;

    const Timeline* timeline_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
    std::vector<int> ended_sources_;
    std::int64_t stop_ns_ = 0;
    std::int64_t end_ns_ = 0;
    bool finishing_ = false;
    bool encoder_failed_ = false; // the sound ended by a fault; nothing more is encoded
    FaultHandler failure_;
    std::thread thread_;
};

} // namespace mavu
