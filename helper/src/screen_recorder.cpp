#include "screen_recorder.h"

#include "clock.h"
#include "output.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mavu {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr AVRational kVideoTimeBase{1, 90000};
// How long a stop waits for a first frame that does not come before giving up on the file.
constexpr std::int64_t kFirstFrameGraceNs = 3 * kSecondNs;

} // namespace

// About a quarter second of pictures may wait for the encoder before capture drops any: enough
// for the encoder's slow start and a busy moment on the machine.
ScreenRecorder::ScreenRecorder(int fps, Mp4File& file)
    : fps_(fps), file_(file), pipeline_(static_cast<std::size_t>(std::max(4, fps / 4))) {}

ScreenRecorder::~ScreenRecorder() {
    request_stop();
    pipeline_.join();
}

std::expected<std::unique_ptr<ScreenRecorder>, std::string>
ScreenRecorder::open(const ScreenSource& source, int fps, Mp4File& file) {
    std::unique_ptr<ScreenRecorder> recorder(new ScreenRecorder(fps, file));

    // The program keeps its own track of the pointer and draws it later; leave it out here.
    av::Dictionary options{{"framerate", std::to_string(fps)}, {"draw_mouse", "0"}};
    if (source.window) {
        options.set("window_id", std::to_string(*source.window));
    } else {
        options.set("grab_x", std::to_string(source.x));
        options.set("grab_y", std::to_string(source.y));
        options.set("video_size",
                    std::to_string(source.width) + "x" + std::to_string(source.height));
    }
    auto input = av::open_input("x11grab", source.display_name, options);
    if (!input) {
        return std::unexpected(input.error());
    }
    recorder->input_ = std::move(*input);
    const AVStream* stream = recorder->input_->streams[0];
    recorder->source_width_ = stream->codecpar->width;
    recorder->source_height_ = stream->codecpar->height;
    recorder->source_format_ = static_cast<AVPixelFormat>(stream->codecpar->format);
    recorder->source_time_base_ = stream->time_base;
    recorder->width_ = even_down(recorder->source_width_);
    recorder->height_ = even_down(recorder->source_height_);
    if (recorder->width_ < 2 || recorder->height_ < 2) {
        return std::unexpected(
            "the capture area is too small: " + std::to_string(recorder->source_width_) + "x" +
            std::to_string(recorder->source_height_));
    }

    auto converter =
        FrameConverter::create(recorder->source_width_, recorder->source_height_,
                               recorder->source_format_, recorder->width_, recorder->height_);
    if (!converter) {
        return std::unexpected(converter.error());
    }
    recorder->converter_ = std::move(*converter);
    if (!source.window) {
        // Watched from before the first grab, so no change goes unseen.
        recorder->damage_ = ScreenDamage::watch(source.display_name, source.x, source.y,
                                                recorder->width_, recorder->height_);
    }

    auto encoder = VideoEncoder::open({recorder->width_, recorder->height_, kVideoTimeBase, fps});
    if (!encoder) {
        return std::unexpected(encoder.error());
    }
    recorder->encoder_ = std::move(*encoder);
    auto stream_index = file.add_stream(recorder->encoder_->context());
    if (!stream_index) {
        return std::unexpected(stream_index.error());
    }
    recorder->stream_index_ = *stream_index;
    return recorder;
}

void ScreenRecorder::start(std::atomic<std::int64_t>& origin_ns, FirstFrame first_frame,
                           Failure failure) {
    origin_ns_ = &origin_ns;
    first_frame_ = std::move(first_frame);
    failure_ = std::move(failure);
    pipeline_.start([this] { capture_loop(); }, [this] { encode_loop(); });
}

void ScreenRecorder::request_stop() {
    std::int64_t unset = 0;
    stop_ns_.compare_exchange_strong(unset, monotonic_ns());
    stop_requested_.store(true);
}

// x11grab waits for a frame's turn, then grabs, and stamps the frame with its turn (on the wall
// clock in this FFmpeg, on the monotonic one in others). The grab began at that turn or, when
// the read came late, at the read; the return is later by the copy, which takes milliseconds
// for a large screen.
std::int64_t ScreenRecorder::grab_time(const AVPacket& packet, std::int64_t called,
                                       std::int64_t returned) const {
    if (packet.pts == AV_NOPTS_VALUE) {
        return returned;
    }
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wall_to_monotonic =
        static_cast<std::int64_t>(wall.tv_sec) * kSecondNs + wall.tv_nsec - monotonic_ns();
    const std::int64_t stamp =
        av_rescale_q(packet.pts, source_time_base_, AVRational{1, kSecondNs});
    for (const std::int64_t turn : {stamp - wall_to_monotonic, stamp}) {
        if (turn <= returned && turn >= called - kSecondNs) {
            return std::max(turn, called);
        }
    }
    return returned; // neither clock fits: the wall clock was set meanwhile
}

void ScreenRecorder::capture_loop() {
    const auto frame_interval = std::chrono::nanoseconds(kSecondNs / fps_);
    bool have_first = false;
    bool error_reported = false;
    // The changes are taken just after each grab. A change between a grab and the take after
    // it is in that take, yet shows only in the next picture: so a picture goes on with the
    // last two takes. A dropped picture's changes go on with the next one.
    ChangedRows last_take = ChangedRows::none();
    ChangedRows pending = ChangedRows::none();
    while (true) {
        if (stop_requested_.load()) {
            if (have_first || monotonic_ns() - stop_ns_.load() > kFirstFrameGraceNs) {
                break;
            }
        }
        av::PacketPtr packet = av::make_packet();
        const std::int64_t called = monotonic_ns();
        const int err = av_read_frame(input_.get(), packet.get());
        if (err < 0) {
            // A window that is being resized or unmapped fails for a while; keep trying at
            // the frame rate until it is back or the recording stops.
            if (err != AVERROR(EAGAIN) && !error_reported) {
                warn("screen capture failed, retrying: " + av::error_text(err));
                error_reported = true;
            }
            std::this_thread::sleep_for(frame_interval);
            continue;
        }
        if (error_reported) {
            warn("screen capture resumed");
            error_reported = false;
        }
        const std::int64_t when = grab_time(*packet, called, monotonic_ns());
        if (!have_first) {
            have_first = true;
            origin_ns_->store(when);
            first_frame_(when);
        }
        ChangedRows take = damage_ ? damage_->take() : ChangedRows{};
        pending.add(last_take);
        pending.add(take);
        last_take = std::move(take);
        if (pipeline_.queue().try_push(CapturedPacket{std::move(packet), when, pending})) {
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
        av_rescale_q(capture_ns - origin_ns_->load(), AVRational{1, kSecondNs}, kVideoTimeBase);
    last_capture_ns_ = capture_ns;
    ++frames_;
    return encoder_->encode(picture, packet_sink());
}

VideoEncoder::PacketSink ScreenRecorder::packet_sink() {
    return [this](AVPacket* packet) { file_.write(packet, stream_index_, kVideoTimeBase); };
}

void ScreenRecorder::encode_loop() {
    auto fail = [&](const std::string& message) {
        failure_(message);
        pipeline_.discard_rest();
    };
    // The changes of pictures passed over, for the next one converted.
    ChangedRows skipped = ChangedRows::none();
    while (auto item = pipeline_.queue().pop()) {
        // A grab within half a frame of the last one is x11grab catching up after a stall:
        // the same moment again.
        if (frames_ > 0 && item->capture_ns - last_capture_ns_ < frame_ns() / 2) {
            skipped.add(item->changed);
            continue;
        }
        ChangedRows changed = std::move(skipped);
        changed.add(item->changed);
        skipped = ChangedRows::none();
        std::uint8_t* data[4] = {};
        int linesize[4] = {};
        // x11grab delivers one packed plane; its stride is the packet size over the rows.
        const int stride = item->packet->size / source_height_;
        if (av_image_fill_arrays(data, linesize, item->packet->data, source_format_, source_width_,
                                 source_height_, 1) < 0) {
            return fail("the screen capture delivered an unusable picture");
        }
        linesize[0] = stride;
        auto picture = converter_->convert(data, linesize, changed);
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
                failure_(done.error());
                break;
            }
        }
    }
    if (auto done = encoder_->encode(nullptr, packet_sink()); !done) {
        failure_(done.error());
    }
}

std::optional<VideoSummary> ScreenRecorder::finish() {
    request_stop();
    pipeline_.join();
    if (frames_ == 0) {
        return std::nullopt;
    }
    return VideoSummary{frames_, dropped_.load(), last_capture_ns_ + frame_ns()};
}

} // namespace mavu
