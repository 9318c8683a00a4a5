#pragma once

#include "av.h"
#include "capture_pipeline.h"
#include "mp4_file.h"
#include "recorder.h"
#include "screen_grabber.h"
#include "video_encoder.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mavu {

// What is recorded: a rectangle of the root window, or one window.
struct ScreenSource {
    std::string display_name;
    std::optional<unsigned long> window;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct VideoSummary {
    std::int64_t frames = 0;
    std::int64_t dropped = 0;
    // End of the last frame on the monotonic clock.
    std::int64_t end_ns = 0;
};

// Screen capture into the H.264 stream of an MP4 file: one thread grabs, another converts and
// encodes, so a slow encoder drops frames instead of delaying capture.
//
// Capture starts before the encoder is there, so the first frame does not wait for the
// encoder's set-up: `open`, `start` (capture), then `attach` an encoder opened meanwhile with
// `encoder_config`, and `start_encoding`.
class ScreenRecorder : public Recorder {
public:
    using FirstFrame = std::function<void(std::int64_t capture_ns)>;

    static std::expected<std::unique_ptr<ScreenRecorder>, std::string>
    open(const ScreenSource& source, int fps);
    ~ScreenRecorder() override;

    // What the encoder of a recording of `source` gets; known before the source is opened.
    static std::expected<VideoEncoder::Config, std::string> encoder_config(const ScreenSource& source,
                                                                           int fps);

    // Told the capture time of the first frame; before start().
    void on_first_frame(FirstFrame first_frame) { first_frame_ = std::move(first_frame); }

    // Capture begins; the first frame's time is the time line's origin. `failure` hears of a
    // fault of either thread (once the encoder has failed, the pictures that still come are
    // dropped).
    void start(Timeline& timeline, FaultHandler failure) override;

    // Gives the pictures an encoder and a stream of `file`; before the file starts.
    std::expected<void, std::string> attach(std::unique_ptr<VideoEncoder> encoder, Mp4File& file);

    // Pictures captured so far wait in the queue for this.
    void start_encoding();

    // Capture ends after the next frame; it always takes at least one frame, so a stop that
    // comes before the first frame still leaves a playable file.
    void request_stop(std::int64_t stop_ns) override;
    // Pictures captured and not yet encoded.
    std::string left() override;

    // Waits for both threads and drains the encoder; the time line ends with the last frame.
    // A fault when no frame was captured.
    std::expected<void, Fault> finish() override;
    // What finish() kept.
    const VideoSummary& summary() const { return summary_; }

private:
    explicit ScreenRecorder(int fps);
    void capture_loop();
    void encode_loop();
    std::expected<void, std::string> encode_picture(AVFrame* picture, std::int64_t capture_ns);
    VideoEncoder::PacketSink packet_sink();
    std::int64_t frame_ns() const;

    const int fps_;
    Mp4File* file_ = nullptr;
    int stream_index_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<ScreenGrabber> grabber_;
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<FrameConverter> converter_;

    Timeline* timeline_ = nullptr;
    FirstFrame first_frame_;
    FaultHandler failure_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::int64_t> stop_ns_{0};
    std::atomic<std::int64_t> dropped_{0};
    std::int64_t frames_ = 0;
    std::int64_t last_capture_ns_ = 0;
    VideoSummary summary_;
    // Last, so its threads end before anything they use goes away.
    CapturePipeline pipeline_;
};

} // namespace mavu
