/*
 * Encodes yuv420p pictures to H.264 through libx264 and prepares those pictures from captured
 * frames. VideoEncoder sends packets to the sink one step late: each received packet replaces a
 * held one. When the encoder is drained, the final held packet is lengthened to reach the latest
 * picture end seen. FrameConverter owns one frame that it rewrites for every call. Packed 32-bit
 * RGB is converted by rgb32_to_yuv420p, over changed row pairs only; other formats go through
 * libswscale whole. A caller converts (or repeats with last), passes the frame to encode, and
 * finally calls encode with null to drain.
 */
#include "video_encoder.h"

#include "av.h"
#include "changed_rows.h"
#include "rgb_to_yuv.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace mavu {

VideoEncoder::VideoEncoder(av::CodecPtr context, std::int64_t frame_duration)
    : context_(std::move(context)), packet_(av::make_packet()), held_(av::make_packet()),
      frame_duration_(std::max<std::int64_t>(1, frame_duration)) {}

std::expected<std::unique_ptr<VideoEncoder>, std::string> VideoEncoder::open(const Config& config) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        return std::unexpected(std::string("this FFmpeg build has no libx264 encoder"));
    }
    av::CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return std::unexpected(std::string("out of memory for the video encoder"));
    }
    context->width = config.width;
    context->height = config.height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = config.time_base;
    context->framerate = AVRational{config.nominal_fps, 1};
    // A key frame every two seconds keeps seeking in an editor quick.
    context->gop_size = 2 * config.nominal_fps;
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    // The codec headers go into the context's extradata, where a muxer can write them once,
    // instead of only into the stream.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // x264 starts one and a half frame threads per core, each with frames of its own; beyond
    // four they cost memory (about 20 MiB each at 1280x800) without being needed at screen
    // sizes. Only larger pictures get more.
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    // For example, 1920x1080 is 2,073,600 pixels, which is not above 1920x1200 (2,304,000), so the
    // cap is 4; 2560x1440 may use 8. On a two-core machine both get 2.
    context->thread_count = std::min(cores, config.width * config.height > 1920 * 1200 ? 8 : 4);

    // Frame types are decided on this thread instead of a lookahead thread of x264's own: the
    // same stream bit for bit, without waking one more thread for every picture.
    av::Dictionary options{
        {"preset", "veryfast"}, {"crf", "23"}, {"x264-params", "sync-lookahead=0"}};
    if (const int err = avcodec_open2(context.get(), codec, &options.get()); err < 0) {
        return std::unexpected("cannot open the H.264 encoder: " + av::error_text(err));
    }
    const std::int64_t frame_duration =
        av_rescale_q(1, AVRational{1, config.nominal_fps}, config.time_base);
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(std::move(context), frame_duration));
}

std::expected<void, std::string> VideoEncoder::encode(const AVFrame* frame,
                                                      const PacketSink& sink) {
    // AVERROR_EOF is tolerated so that draining a second time is not an error. The receive loop
    // then sees EOF at once, with nothing held.
    if (const int err = avcodec_send_frame(context_.get(), frame); err < 0 && err != AVERROR_EOF) {
        return std::unexpected("the H.264 encoder refused a picture: " + av::error_text(err));
    }
    while (true) {
        const int err = avcodec_receive_packet(context_.get(), packet_.get());
        // The encoder wants more input. x264 keeps pictures back for frame-type decisions, so
        // early calls often return with no packet at all.
        if (err == AVERROR(EAGAIN)) {
            return {};
        }
        if (err == AVERROR_EOF) {
            // The held packet is last in decoding order. It is stretched so that dts +
            // reorder_delay + duration reaches end_. For example, with end_ 1000, dts 800, delay
            // 66 and duration 33, the duration becomes max(33, 134) = 134.
            if (held_->data != nullptr) {
                if (end_ != AV_NOPTS_VALUE && held_->dts != AV_NOPTS_VALUE &&
                    reorder_delay_ != AV_NOPTS_VALUE) {
                    held_->duration = std::max(held_->duration, end_ - held_->dts - reorder_delay_);
                }
                sink(held_.get());
                av_packet_unref(held_.get());
            }
            return {};
        }
        if (err < 0) {
            return std::unexpected("the H.264 encoder failed: " + av::error_text(err));
        }
        // A packet with no duration of its own gets one frame.
        if (packet_->duration <= 0) {
            packet_->duration = frame_duration_;
        }
        // Set once, from the first packet that carries both stamps, and never updated after that.
        if (reorder_delay_ == AV_NOPTS_VALUE && packet_->pts != AV_NOPTS_VALUE &&
            packet_->dts != AV_NOPTS_VALUE) {
            reorder_delay_ = packet_->pts - packet_->dts;
        }
        // The maximum over all packets, because picture times are not in order when frames are
        // reordered.
        if (packet_->pts != AV_NOPTS_VALUE) {
            end_ = end_ == AV_NOPTS_VALUE ? packet_->pts + packet_->duration
                                          : std::max(end_, packet_->pts + packet_->duration);
        }
        // The previous packet goes out before the new one is held, so the sink receives packets in
        // decoding order, one behind.
        if (held_->data != nullptr) {
            sink(held_.get());
            av_packet_unref(held_.get());
        }
        // Moving the reference leaves packet_ blank for the next avcodec_receive_packet.
        av_packet_move_ref(held_.get(), packet_.get());
    }
}

namespace {

// The scaler that converts other pictures (a camera's) to the encoder's yuv420p, chroma taken
// at full width and then filtered down.
av::ScalerPtr make_scaler(int width, int rows, AVPixelFormat source_format, bool full_range) {
    // Source and target sizes are both the crop size, so the scaler only changes the format. It
    // reads just the first width pixels and rows of the source, which crops the right and bottom
    // edges.
    av::ScalerPtr scaler(sws_getContext(width, rows, source_format, width, rows, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                                        nullptr));
    if (scaler) {
        // Tag and convert as BT.709, which players assume for screen-sized video.
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_ITU601),
                                 full_range ? 1 : 0, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                                 1 << 16, 1 << 16);
    }
    return scaler;
}

// Tagged exactly like the encoder context: limited range BT.709. Alignment 0 lets libavutil
// choose. Returns null when the buffers cannot be allocated.
av::FramePtr make_picture(int width, int height) {
    av::FramePtr frame = av::make_frame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    return frame;
}

} // namespace

std::expected<std::unique_ptr<FrameConverter>, std::string>
FrameConverter::create(int source_width, int source_height, AVPixelFormat source_format, int width,
                       int height) {
    // A target larger than the source would read past its rows. Below 2 there is no whole chroma
    // sample.
    if (width < 2 || height < 2 || width > source_width || height > source_height) {
        return std::unexpected("cannot fit a " + std::to_string(source_width) + "x" +
                               std::to_string(source_height) + " picture into " +
                               std::to_string(width) + "x" + std::to_string(height));
    }
    std::unique_ptr<FrameConverter> converter(new FrameConverter());
    converter->crop_height_ = height;
    converter->width_ = width;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source_format);
    // RGB formats and the YUVJ formats count as full range; every other YUV source is converted as
    // limited range.
    const bool source_full_range =
        (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0) ||
        source_format == AV_PIX_FMT_YUVJ420P || source_format == AV_PIX_FMT_YUVJ422P ||
        source_format == AV_PIX_FMT_YUVJ444P || source_format == AV_PIX_FMT_YUVJ440P;
    // Has a value only for packed 32-bit RGB. No scaler is built in that case.
    converter->rgb32_ = rgb32_layout(source_format);
    if (!converter->rgb32_) {
        converter->scaler_ = make_scaler(width, height, source_format, source_full_range);
    }
    if (!converter->rgb32_ && !converter->scaler_) {
        return std::unexpected(std::string("cannot convert pictures from ") +
                               (av_get_pix_fmt_name(source_format) != nullptr
                                    ? av_get_pix_fmt_name(source_format)
                                    : "an unknown format"));
    }
    // Allocated once and reused by every convert and last call.
    converter->frame_ = make_picture(width, height);
    if (!converter->frame_) {
        return std::unexpected(std::string("out of memory for pictures"));
    }
    return converter;
}

std::expected<AVFrame*, std::string> FrameConverter::last() {
    // The encoder may still hold a reference to the picture; writing needs a copy of our own.
    if (const int err = av_frame_make_writable(frame_.get()); err < 0) {
        return std::unexpected("out of memory for pictures: " + av::error_text(err));
    }
    return frame_.get();
}

std::expected<AVFrame*, std::string> FrameConverter::convert(const std::uint8_t* const data[],
                                                             const int linesize[],
                                                             const ChangedRows& changed) {
    // Made writable first, so the rows written below never change a picture the encoder still
    // references.
    if (auto writable = last(); !writable) {
        return writable;
    }
    const int height = crop_height_;
    if (!rgb32_) {
        // This path converts the whole crop height every time; `changed` is not consulted.
        sws_scale(scaler_.get(), data, linesize, 0, height, frame_->data, frame_->linesize);
        return frame_.get();
    }
    const auto convert_rows = [&](int first_pair, int last_pair) {
        rgb32_to_yuv420p(*rgb32_, data[0], linesize[0], width_, height, first_pair, last_pair,
                         frame_.get());
    };
    if (!have_picture_ || changed.everything) {
        // Height 800 gives pairs 0 to 400. For height 799 it is also 400 pairs, the last one
        // holding a single row.
        convert_rows(0, (height + 1) / 2);
        have_picture_ = true;
        return frame_.get();
    }
    // A source row takes part in its own luma row and in the chroma row of its pair only.
    for (auto [first, last] : changed.spans) {
        // For example, a span from row 5 to row 9 gives pairs 2 up to 5. Spans reaching past the
        // crop height are clamped to it.
        convert_rows(first / 2, (std::min(last, height) + 1) / 2);
    }
    return frame_.get();
}

} // namespace mavu
