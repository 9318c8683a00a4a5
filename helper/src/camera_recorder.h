#pragma once

#include "av.h"
#include "capture_pipeline.h"
#include "mp4_file.h"
#include "recorder.h"
#include "screen_recorder.h"
#include "video_encoder.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mavu {

// Where camera pictures come from: a V4L2 device, or any libavdevice source.
struct CameraInput {
    std::string format = "video4linux2";
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    // A live device drops pictures the encoder cannot take in time; any other source waits.
    bool live = true;
};

// The V4L2 device for a camera id ("/dev/video2" or just "2"), or the first camera.
std::expected<CameraInput, std::string> camera_input(const std::optional<std::string>& id);

// A camera recorded into an MP4 file of its own: one thread reads, another decodes, converts
// and encodes. Its time line starts at the same origin as the screen video.
class CameraRecorder : public Recorder {
public:
    static std::expected<std::unique_ptr<CameraRecorder>, std::string>
    open(const CameraInput& input, const std::filesystem::path& output);
    ~CameraRecorder() override;

    // `failure` hears of a fault that ends the recording: the camera's pictures could not be
    // encoded or its file cannot be written. A camera that stops delivering is only a warning.
    void start(Timeline& timeline, FaultHandler failure) override;
    // Reading ends at once.
    void request_stop(std::int64_t stop_ns) override;
    std::string left() override { return "the camera video"; }
    // True once a source that can end (not a device) has delivered everything.
    bool input_ended() const { return input_ended_.load(); }

    // Waits for both threads, drains the encoder and writes the file, with what was encoded
    // before a fault too.
    std::expected<void, Fault> finish() override;
    // What finish() kept.
    const VideoSummary& summary() const { return summary_; }

private:
    CameraRecorder() = default;
    void capture_loop();
    void encode_loop();
    std::expected<void, std::string> encode_decoded(AVFrame* decoded);
    std::expected<void, std::string> open_encoder(const AVFrame& decoded);
    VideoEncoder::PacketSink packet_sink();

    CameraInput input_spec_;
    av::InputPtr input_;
    av::CodecPtr decoder_;
    AVRational source_time_base_{1, 1000000};
    int nominal_fps_ = 30;
    std::unique_ptr<Mp4File> file_;
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<FrameConverter> converter_;
    int stream_index_ = 0;

    const Timeline* timeline_ = nullptr;
    FaultHandler failure_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> input_ended_{false};
    std::atomic<std::int64_t> dropped_{0};
    std::int64_t frames_ = 0;
    std::int64_t last_pts_ = -1;
    std::int64_t last_end_ns_ = 0;
    bool failed_ = false;
    VideoSummary summary_;
    // Last, so its threads end before anything they use goes away.
    CapturePipeline pipeline_{8};
};

} // namespace mavu
