#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mavu::av {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;

struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;

// An AVDictionary that frees itself; libav functions take `&dict.get()`.
class Dictionary {
public:
    Dictionary() = default;
    Dictionary(std::initializer_list<std::pair<std::string, std::string>> entries);
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    ~Dictionary();

    void set(const std::string& key, const std::string& value);
    AVDictionary*& get() { return dict_; }
    // Options an open call did not use, for a warning.
    std::string leftover() const;

private:
    AVDictionary* dict_ = nullptr;
};

std::string error_text(int error);

FramePtr make_frame();
PacketPtr make_packet();

// Registers the capture devices once (x11grab, video4linux2, lavfi).
void register_devices();

// Opens an input device or source: format "x11grab", "video4linux2", "lavfi", ...
std::expected<InputPtr, std::string> open_input(const std::string& format, const std::string& url,
                                                Dictionary& options);

} // namespace mavu::av
