#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "c_handle.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace mavu::av {

using InputPtr = CHandle<AVFormatContext, avformat_close_input>;
using CodecPtr = CHandle<AVCodecContext, avcodec_free_context>;
using FramePtr = CHandle<AVFrame, av_frame_free>;
using PacketPtr = CHandle<AVPacket, av_packet_free>;
using ScalerPtr = CHandle<SwsContext, sws_freeContext>;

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

// Loads libavdevice and registers its devices (video4linux2, lavfi, ...), once.
std::expected<void, std::string> register_devices();
// Routes FFmpeg's messages to stderr, each distinct one once.
void set_up_logging();

// Opens an input device or source: format "x11grab", "video4linux2", "lavfi", ...
std::expected<InputPtr, std::string> open_input(const std::string& format, const std::string& url,
                                                Dictionary& options);

} // namespace mavu::av
