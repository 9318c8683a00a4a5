#pragma once

#include "av.h"
#include "changed_rows.h"
#include "rgb_to_yuv.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mavu {

// H.264 in yuv420p through libx264, tuned for screen content that must be recorded in real time.
class VideoEncoder {
public:
    struct Config {
        int width = 0;
        int height = 0;
        AVRational time_base{1, 30};
        int nominal_fps = 30;
    };
    using PacketSink = std::function<void(AVPacket*)>;

    static std::expected<std::unique_ptr<VideoEncoder>, std::string> open(const Config& config);

    AVCodecContext* context() const { return context_.get(); }

    // Encodes one picture, or drains the encoder when `frame` is null; every packet that comes
    // out goes to `sink`, each with its duration. The last packet reaches the sink only when
    // the encoder is drained, lengthened so that the track ends one frame after the last
    // picture however unevenly the pictures came.
    std::expected<void, std::string> encode(const AVFrame* frame, const PacketSink& sink);

private:
    explicit VideoEncoder(av::CodecPtr context, std::int64_t frame_duration);
    av::CodecPtr context_;
    av::PacketPtr packet_;
    // A track ends at its last packet's decoding time plus duration. With reordered frames that
    // packet is not the last picture shown, so it is held back until the end is known (empty
    // while nothing is held).
    av::PacketPtr held_;
    std::int64_t frame_duration_;
    std::int64_t end_ = AV_NOPTS_VALUE; // the latest picture's time plus its duration
    // How far decoding times run behind picture times, from the first packet. The file's
    // time line starts at the first decoding time, its pictures at the first picture time.
    std::int64_t reorder_delay_ = AV_NOPTS_VALUE;
};

// Turns captured pictures into the encoder's yuv420p. A target smaller than the source crops
// the source's right and bottom edge instead of scaling, so odd sizes lose a pixel, not
// sharpness.
//
// Packed 32-bit RGB, the screen's format, is converted by the helper's own code; told which
// rows changed since the last picture, it converts only the row pairs that hold them and keeps
// the rest of the last picture, with the same result as converting the whole. Other formats
// (cameras) go through libswscale whole.
class FrameConverter {
public:
    static std::expected<std::unique_ptr<FrameConverter>, std::string>
    create(int source_width, int source_height, AVPixelFormat source_format, int width, int height);

    // Converts into a frame owned by the converter, valid until the next call.
    std::expected<AVFrame*, std::string> convert(const std::uint8_t* const data[],
                                                 const int linesize[],
                                                 const ChangedRows& changed = {});
    // The last converted picture again, to repeat it.
    std::expected<AVFrame*, std::string> last();

private:
    FrameConverter() = default;
    bool have_picture_ = false;
    int width_ = 0;
    std::optional<Rgb32Layout> rgb32_;
    av::ScalerPtr scaler_; // for formats that are not packed 32-bit RGB
    av::FramePtr frame_;
    int crop_height_ = 0;
};

// Largest even size not above `size`: yuv420p halves the chroma planes.
constexpr int even_down(int size) {
    return size & ~1;
}

} // namespace mavu
