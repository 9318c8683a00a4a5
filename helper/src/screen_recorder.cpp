#include "screen_recorder.h"

#include "capture_pipeline.h"
#include "changed_rows.h"
#include "clock.h"
#include "failure_point.h"
#include "mp4_file.h"
#include "output.h"
#include "recorder.h"
#include "screen_grabber.h"
#include "video_encoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace mavu {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr AVRational kVideoTimeBase{1, 90000};
// How long a stop waits for a first frame that does not come before giving up on the file.
constexpr std::int64_t kFirstFrameGraceNs = 3 * kSecondNs;

} // namespace

// About a quarter second of pictures may wait for the encoder before capture drops any: enough
// for the encoder's slow start and a busy moment on the machine.
ScreenRecorder::ScreenRecorder(int fps)
    : fps_(fps), pipeline_(static_cast<std::size_t>(std::max(4, fps / 4))) {}

ScreenRecorder::~ScreenRecorder() {
    request_stop(monotonic_ns());
    pipeline_.join();
}

std::expected<VideoEncoder::Config, std::string>
ScreenRecorder::encoder_config(const ScreenSource& source, int fps) {
    const int width = even_down(source.width);
    const int height = even_down(source.height);
    if (width < 2 || height < 2) {
        return std::unexpected("the capture area is too small: " + std::to_string(source.width) +
                               "x" + std::to_string(source.height));
    }
    return VideoEncoder::Config{width, height, kVideoTimeBase, fps};
}

std::expected<std::unique_ptr<ScreenRecorder>, std::string>
ScreenRecorder::open(const ScreenSource& source, int fps) {
    auto config = encoder_config(source, fps);
    if (!config) {
        return std::unexpected(config.error());
    }
    std::unique_ptr<ScreenRecorder> recorder(new ScreenRecorder(fps));
    recorder->width_ = config->width;
    recorder->height_ = config->height;

    ScreenGrabber::Area area{source.display_name, std::nullopt, source.x, source.y,
                             source.width, source.height};
    if (source.window) {
        area.window = static_cast<std::uint32_t>(*source.window);
        area.x = 0;
        area.y = 0;
    }
    auto grabber = ScreenGrabber::open(area);
    if (!grabber) {
        return std::unexpected(grabber.error());
    }
    recorder->grabber_ = std::move(*grabber);
    auto converter = FrameConverter::create(source.width, source.height,
                                            recorder->grabber_->format(), recorder->width_,
                                            recorder->height_);
    if (!converter) {
        return std::unexpected(converter.error());
    }
    recorder->converter_ = std::move(*converter);
    return recorder;
}

void ScreenRecorder::start(Timeline& timeline, FaultHandler failure) {
    timeline_ = &timeline;
    failure_ = std::move(failure);
    pipeline_.start_capture([this] { capture_loop(); }, failure_);
}

std::expected<void, std::string> ScreenRecorder::attach(std::unique_ptr<VideoEncoder> encoder,
                                                        Mp4File& file) {
    auto stream_index = file.add_stream(encoder->context());
    if (!stream_index) {
        return std::unexpected(stream_index.error());
    }
    encoder_ = std::move(encoder);
    file_ = &file;
    stream_index_ = *stream_index;
    return {};
}

void ScreenRecorder::start_encoding() {
    pipeline_.start_encode([this] { encode_loop(); }, failure_);
}

void ScreenRecorder::request_stop(std::int64_t stop_ns) {
    std::int64_t unset = 0;
    stop_ns_.compare_exchange_strong(unset, stop_ns);
    stop_requested_.store(true);
}

std::string ScreenRecorder::left() {
    const std::size_t waiting = pipeline_.queue().size();
    return waiting == 0 ? std::string("the last frames") : std::to_string(waiting) + " frames left";
}

// Grabs at the frame rate from the first turn on, which comes at once. A grab more than half a
// frame late moves the later turns with it, so a stall is not followed by a burst of grabs.
void ScreenRecorder::capture_loop() {
    const std::int64_t interval = frame_ns();
    bool have_first = false;
    bool error_reported = false;
    // The changes of pictures the queue refused, for the next one it takes.
    ChangedRows pending = ChangedRows::none();
    std::int64_t turn = monotonic_ns();
    while (true) {
        failure_point("screen-capture");
        if (stop_requested_.load()) {
            if (have_first || monotonic_ns() - stop_ns_.load() > kFirstFrameGraceNs) {
                break;
            }
        }
        if (const std::int64_t wait = turn - monotonic_ns(); wait > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
        const std::int64_t when = monotonic_ns();
        turn = std::max(turn + interval, when + interval / 2);
        auto picture = grabber_->grab();
        if (!picture) {
            // A window that is being resized or unmapped fails for a while; keep trying at
            // the frame rate until it is back or the recording stops.
            if (!error_reported) {
                warn("screen capture failed, retrying: " + picture.error());
                error_reported = true;
            }
            continue;
        }
        if (error_reported) {
            warn("screen capture resumed");
            error_reported = false;
        }
        if (!have_first) {
            have_first = true;
            timeline_->origin_ns.store(when);
            if (first_frame_) {
                first_frame_(when);
            }
        }
        pending.add(picture->changed);
        if (pipeline_.queue().try_push(CapturedPacket{std::move(picture->packet), when, pending})) {
            pending = ChangedRows::none();
        } else {
            dropped_.fetch_add(1);
        }
    }
}

std::int64_t ScreenRecorder::frame_ns() const {
    return kSecondNs / fps_;
}

// Frames keep the time they were grabbed at, in fine units, rather than being put on a grid of
// whole frames: a grid whose phase differs from the grabs' would shift the picture against the
// sound by up to half a frame.
std::expected<void, std::string> ScreenRecorder::encode_picture(AVFrame* picture,
                                                                std::int64_t capture_ns) {
    picture->pts =
        av_rescale_q(capture_ns - timeline_->origin_ns.load(), AVRational{1, kSecondNs}, kVideoTimeBase);
    last_capture_ns_ = capture_ns;
    ++frames_;
    return encoder_->encode(picture, packet_sink());
}

VideoEncoder::PacketSink ScreenRecorder::packet_sink() {
    return [this](AVPacket* packet) { file_->write(packet, stream_index_, kVideoTimeBase); };
}

namespace {

Fault encoding_fault(const std::string& detail) {
    return {"The recorder failed: the screen could not be encoded", detail};
}

} // namespace

// Ends at the first failure; the pictures that still come are dropped by the caller.
void ScreenRecorder::encode_loop() {
    auto fail = [&](const std::string& message) { failure_(encoding_fault(message)); };
    while (auto item = pipeline_.queue().pop()) {
        failure_point("screen-encoding");
        std::uint8_t* data[4] = {};
        int linesize[4] = {};
        data[0] = item->packet->data;
        linesize[0] = grabber_->stride();
        auto picture = converter_->convert(data, linesize, item->changed);
        if (!picture) {
            return fail(picture.error());
        }
        if (auto done = encode_picture(*picture, item->capture_ns); !done) {
            return fail(done.error());
        }
    }
    if (frames_ == 0) {
        return;
    }
    // When capture stalled before the stop (a window that went away), hold the last picture
    // until the stop so the sound of that time is kept. The picture goes in again as a short
    // run of frames ending at the stop: after one lone late frame the encoder's reordering would
    // leave the track's decoding time line, and with it the track's length, at the stall.
    const std::int64_t stop_ns = stop_ns_.load();
    if (stop_ns - last_capture_ns_ > 2 * frame_ns()) {
        constexpr std::int64_t kHoldRun = 4;
        for (std::int64_t k = kHoldRun; k >= 1; --k) {
            const std::int64_t when = stop_ns - k * frame_ns();
            if (when - last_capture_ns_ < frame_ns()) {
                continue;
            }
            auto picture = converter_->last();
            if (!picture) {
                break;
            }
            if (auto done = encode_picture(*picture, when); !done) {
                return fail(done.error());
            }
        }
    }
    if (auto done = encoder_->encode(nullptr, packet_sink()); !done) {
        fail(done.error());
    }
}

std::expected<void, Fault> ScreenRecorder::finish() {
    request_stop(monotonic_ns());
    pipeline_.join();
    if (frames_ == 0) {
        return std::unexpected(Fault{"No picture of the screen could be taken",
                                     "no frame was captured; nothing was saved"});
    }
    summary_ = VideoSummary{frames_, dropped_.load(), last_capture_ns_ + frame_ns()};
    timeline_->end_ns.store(summary_.end_ns);
    return {};
}

} // namespace mavu
