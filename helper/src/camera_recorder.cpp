/*
 * Opens a camera or other libavdevice source, sets up its decoder and creates its MP4 file; the
 * encoder and the file's stream wait for the first kept picture, whose size they take. After
 * start(), a capture thread reads packets and stamps each with a time on our monotonic clock, and
 * the encode thread decodes, converts and encodes them. The two threads share only the pipeline's
 * queue and the atomics. A live source drops a packet when the queue is full; any other source
 * waits for room. finish() stops reading, joins both threads and writes the file only if at least
 * one picture was encoded.
 */
#include "camera_recorder.h"

#include "av.h"
#include "cameras.h"
#include "capture_pipeline.h"
#include "mp4_file.h"
#include "output.h"

#include "clock.h"
#include "failure_point.h"
#include "recorder.h"
#include "video_encoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace mavu {
namespace {

// The encoder and the file both count in milliseconds, so the pts computed in encode_decoded() are
// milliseconds after the time line's origin.
constexpr AVRational kMillisecond{1, 1000};
// A camera that fails this long is taken as gone (unplugged), and the user is told.
constexpr std::int64_t kCameraLostNs = 2'000'000'000;

// An empty id is not all digits, so it never turns into a bare "/dev/video".
bool all_digits(const std::string& text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::expected<CameraInput, std::string> camera_input(const std::optional<std::string>& id) {
    CameraInput input;
    // Most webcams deliver 720p at 30 frames a second; others adjust to what they can do.
    input.options = {{"framerate", "30"}, {"video_size", "1280x720"}};
    // "2" becomes "/dev/video2"; "/dev/video2" or any other id with a non-digit is used as given;
    // an empty id counts as none.
    if (id && !id->empty()) {
        input.url = all_digits(*id) ? "/dev/video" + *id : *id;
        return input;
    }
    // list_cameras() sorts by device number, so this is the lowest-numbered capture node.
    const auto cameras = list_cameras();
    if (cameras.empty()) {
        return std::unexpected(std::string("there is no camera"));
    }
    input.url = cameras.front().path;
    return input;
}

std::expected<std::unique_ptr<CameraRecorder>, std::string>
CameraRecorder::open(const CameraInput& spec, const std::filesystem::path& output) {
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<CameraRecorder> recorder(new CameraRecorder());
    recorder->input_spec_ = spec;

    av::Dictionary options;
    for (const auto& [key, value] : spec.options) {
        options.set(key, value);
    }
    auto input = av::open_input(spec.format, spec.url, options);
    // Retried only when options were given, since the retry without options would be the same
    // call; the retry's error is the one reported.
    if (!input && !spec.options.empty()) {
        // The device may reject the preferred mode outright; take its own default then.
        av::Dictionary defaults;
        input = av::open_input(spec.format, spec.url, defaults);
    }
    if (!input) {
        return std::unexpected(input.error());
    }
    recorder->input_ = std::move(*input);
    // With this flag, av_read_frame() returns EAGAIN instead of waiting, and capture_loop() then
    // sleeps 5 ms and checks stop_requested_ again.
    if (spec.live) {
        // A camera that stops delivering must not hold up the stop.
        recorder->input_->flags |= AVFMT_FLAG_NONBLOCK;
    }

    // open_input() refuses an input without streams, so streams[0] exists; any further streams are
    // ignored.
    const AVStream* stream = recorder->input_->streams[0];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        return std::unexpected(in_quotes(spec.url) + " delivers no video");
    }
    recorder->source_time_base_ = stream->time_base;
    // For example 30000/1001 gives 29.97, which rounds to 30. The clamp keeps the divisions by
    // nominal_fps_ in capture_loop() and encode_decoded() away from zero; an unknown rate leaves
    // the default of 30.
    const AVRational rate =
        stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        recorder->nominal_fps_ = std::clamp(static_cast<int>(std::lround(av_q2d(rate))), 1, 240);
    }

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        return std::unexpected("cannot decode the pictures of '" + spec.url + "'");
    }
    recorder->decoder_.reset(avcodec_alloc_context3(codec));
    if (!recorder->decoder_) {
        return std::unexpected(std::string("out of memory for the camera decoder"));
    }
    avcodec_parameters_to_context(recorder->decoder_.get(), stream->codecpar);
    if (const int err = avcodec_open2(recorder->decoder_.get(), codec, nullptr); err < 0) {
        return std::unexpected("cannot decode the pictures of '" + spec.url +
                               "': " + av::error_text(err));
    }

    // Only the file is created here; its stream is added in open_encoder(), once the first
    // picture's size is known.
    auto file = Mp4File::create(output);
    if (!file) {
        return std::unexpected(file.error().detail);
    }
    recorder->file_ = std::move(*file);
    return recorder;
}

// Setting the flag first lets the capture loop leave at its next check, so the join does not wait
// on it.
CameraRecorder::~CameraRecorder() {
    stop_requested_.store(true);
    pipeline_.join();
}

// Faults from writing the file go to the same handler as faults from encoding.
void CameraRecorder::start(Timeline& timeline, FaultHandler failure) {
    timeline_ = &timeline;
    failure_ = std::move(failure);
    file_->on_fault(failure_);
    pipeline_.start([this] { capture_loop(); }, [this] { encode_loop(); }, failure_);
}

void CameraRecorder::request_stop(std::int64_t /*stop_ns*/) {
    stop_requested_.store(true);
}

void CameraRecorder::capture_loop() {
    // Device time stamps run on a clock of their own; they are anchored to ours at the first
    // picture and only their differences are used.
    std::int64_t anchor_ns = 0;
    // AV_NOPTS_VALUE here means no stamped packet has been seen yet.
    std::int64_t first_ts = AV_NOPTS_VALUE;
    bool loss_reported = false;
    std::int64_t failing_since = 0; // since when reads fail; 0 while they succeed
    while (!stop_requested_.load()) {
        av::PacketPtr packet = av::make_packet();
        const int err = av_read_frame(input_.get(), packet.get());
        if (err == AVERROR_EOF) {
            input_ended_.store(true);
            break;
        }
        if (err == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // The first failure in a run warns and notes when it began. After more than 2 s of
        // failures the loss is reported, at most once per recording, because loss_reported is
        // never reset. Each retry waits one frame interval, e.g. 33 ms at 30 fps.
        if (err < 0) {
            if (failing_since == 0) {
                warn("camera capture failed, retrying: " + av::error_text(err));
                failing_since = monotonic_ns();
            } else if (!loss_reported && monotonic_ns() - failing_since > kCameraLostNs) {
                report_warning({"The camera was disconnected; recording goes on without it",
                                "the camera delivers nothing: " + av::error_text(err)});
                loss_reported = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / nominal_fps_));
            continue;
        }
        failing_since = 0;
        const std::int64_t now = monotonic_ns();
        std::int64_t when = now;
        // With time base 1/1000000, first pts 5,000,000 read at now = N: the next pts, 5,033,333,
        // gives N + 33,333,000 ns. A packet without a pts takes its arrival time.
        if (packet->pts != AV_NOPTS_VALUE) {
            if (first_ts == AV_NOPTS_VALUE) {
                first_ts = packet->pts;
                anchor_ns = now;
            }
            when = anchor_ns + av_rescale_q(packet->pts - first_ts, source_time_base_,
                                            AVRational{1, 1'000'000'000});
        }
        CapturedPacket item{std::move(packet), when, {}};
        // try_push() fails when the queue is full, and that packet only counts as dropped.
        // push_wait() fails only once the queue is closed, which ends reading.
        if (input_spec_.live) {
            if (!pipeline_.queue().try_push(std::move(item))) {
                dropped_.fetch_add(1);
            }
        } else if (!pipeline_.queue().push_wait(std::move(item))) {
            break;
        }
    }
}

std::expected<void, std::string> CameraRecorder::open_encoder(const AVFrame& decoded) {
    // The converter maps the decoder's own format and size to the encoder's width and height.
    const int width = even_down(decoded.width);
    const int height = even_down(decoded.height);
    auto converter = FrameConverter::create(
        decoded.width, decoded.height, static_cast<AVPixelFormat>(decoded.format), width, height);
    if (!converter) {
        return std::unexpected(converter.error());
    }
    converter_ = std::move(*converter);
    auto encoder = VideoEncoder::open({width, height, kMillisecond, nominal_fps_});
    if (!encoder) {
        return std::unexpected(encoder.error());
    }
    encoder_ = std::move(*encoder);
    auto stream = file_->add_stream(encoder_->context());
    if (!stream) {
        return std::unexpected(stream.error());
    }
    stream_index_ = *stream;
    // The file holds only this stream, so it can start as soon as the stream is added.
    if (auto started = file_->start(); !started) {
        return std::unexpected(started.error().detail);
    }
    return {};
}

VideoEncoder::PacketSink CameraRecorder::packet_sink() {
    return [this](AVPacket* packet) { file_->write(packet, stream_index_, kMillisecond); };
}

std::expected<void, std::string> CameraRecorder::encode_decoded(AVFrame* decoded) {
    // decoded->pts carries the capture time in microseconds (set in encode_loop()), so multiplying
    // by 1000 gives nanoseconds again. An origin of 0 means the time line has none yet.
    const std::int64_t origin = timeline_->origin_ns.load();
    const std::int64_t when = decoded->pts * 1000;
    if (origin == 0 || when < origin) {
        return {}; // before the recording's first screen frame
    }
    // Origin 10,000,000,000 ns and when 10,040,500,000 ns give pts 40. A second picture in the
    // same millisecond, or one out of order, gives pts <= last_pts_ and is skipped, so pts always
    // rise.
    const std::int64_t pts = (when - origin) / 1'000'000;
    if (pts <= last_pts_) {
        return {};
    }
    if (!encoder_) {
        if (auto opened = open_encoder(*decoded); !opened) {
            return opened;
        }
    }
    auto picture = converter_->convert(decoded->data, decoded->linesize);
    if (!picture) {
        return std::unexpected(picture.error());
    }
    (*picture)->pts = pts;
    last_pts_ = pts;
    // The end of the last picture is its capture time plus one frame interval, e.g. 33,333,333 ns
    // at 30 fps.
    last_end_ns_ = when + 1'000'000'000 / nominal_fps_;
    ++frames_;
    return encoder_->encode(*picture, packet_sink());
}

void CameraRecorder::encode_loop() {
    av::FramePtr decoded = av::make_frame();
    // failed_ lets finish() tell a fault apart from a camera that delivered nothing.
    auto fail = [&](const std::string& message) {
        failed_ = true;
        failure_({"The camera recording failed", "camera recording failed: " + message});
    };
    // pop() returns nothing only once the queue is closed and empty; the encoder is then flushed
    // below.
    while (auto item = pipeline_.queue().pop()) {
        failure_point("camera-encoding");
        // The capture time travels through the decoder as the packet's time stamp.
        item->packet->pts = item->capture_ns / 1000;
        item->packet->dts = item->packet->pts;
        if (const int err = avcodec_send_packet(decoder_.get(), item->packet.get()); err < 0) {
            continue; // a damaged picture from the device
        }
        while (avcodec_receive_frame(decoder_.get(), decoded.get()) >= 0) {
            decoded->pts = decoded->best_effort_timestamp;
            if (auto done = encode_decoded(decoded.get()); !done) {
                // The first encoding error ends the loop at once, and the encoder is then not
                // flushed.
                return fail(done.error());
            }
            // The frame is cleared before receive_frame fills it again.
            av_frame_unref(decoded.get());
        }
    }
    // An encoder exists only if some picture passed encode_decoded()'s checks.
    if (encoder_) {
        if (auto done = encoder_->encode(nullptr, packet_sink()); !done) {
            fail(done.error());
        }
    }
}

std::expected<void, Fault> CameraRecorder::finish() {
    // Both threads have ended after the join, so frames_, failed_ and last_end_ns_ can be read
    // without locks.
    stop_requested_.store(true);
    pipeline_.join();
    // A file without a picture is removed with its writer. One with pictures is finished, after
    // a fault too, with what was encoded until then.
    std::unique_ptr<Mp4File> file = std::move(file_);
    if (frames_ == 0) {
        return std::unexpected(
            Fault{"The camera recording failed",
                  failed_ ? "the camera recording failed before its first picture"
                          : "the camera delivered no picture"});
    }
    if (auto done = file->finish(); !done) {
        return std::unexpected(done.error());
    }
    // summary_ is set only when the file was written.
    summary_ = VideoSummary{frames_, dropped_.load(), last_end_ns_};
    return {};
}

} // namespace mavu
