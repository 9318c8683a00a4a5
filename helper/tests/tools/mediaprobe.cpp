// Facts about a recorded file for the tests and the benchmark, read with the same libraries
// that wrote it:
//   mediaprobe info FILE                 stream facts as key=value lines
//   mediaprobe pixel FILE SECONDS X Y    "R G B" of the first frame at or after SECONDS
//   mediaprobe tone FILE HZ...           median amplitude of each tone over 100 ms windows,
//                                        RMS, and how many 20 ms windows inside the track
//                                        are near silent
//   mediaprobe sync FILE                 audio minus video time of each flash/beep pair, ms
#include <cstdint>
#include <utility>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Every failure ends the process with status 1 and one line on stderr, so callers check only the
// exit status.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "mediaprobe: %s\n", message.c_str());
    std::exit(1);
}

// Opening and the stream probe both happen in the constructor, and any failure exits, so a
// constructed Input always holds an open context.
struct Input {
    AVFormatContext* format = nullptr;
    explicit Input(const char* path) {
        if (avformat_open_input(&format, path, nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0) {
            fail(std::string("cannot read ") + path);
        }
    }
    ~Input() { avformat_close_input(&format); }
    // Returns the index of the best stream of that type, or a negative value when the file has
    // none.
    int stream(AVMediaType type) const {
        return av_find_best_stream(format, type, -1, -1, nullptr, 0);
    }
};

// Decodes every frame of the best stream of `type`; `on_frame` gets the frame and its time.
void decode(const char* path, AVMediaType type,
            const std::function<bool(const AVFrame&, double)>& on_frame) {
    // Decoding stops as soon as on_frame returns false; the callback's result is kept in `more`.
    Input input(path);
    const int index = input.stream(type);
    if (index < 0) {
        fail("no stream of that kind");
    }
    AVStream* stream = input.format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    if (avcodec_open2(decoder, codec, nullptr) < 0) {
        fail("cannot decode");
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool more = true;
    // Pulls out every frame the decoder has ready. It is run after each packet of the chosen
    // stream and once more after the flush.
    auto drain = [&] {
        while (more && avcodec_receive_frame(decoder, frame) >= 0) {
            const double time = frame->best_effort_timestamp * av_q2d(stream->time_base);
            more = on_frame(*frame, time);
            av_frame_unref(frame);
        }
    };
    // Packets from other streams are read and dropped, so only the chosen stream is decoded.
    while (more && av_read_frame(input.format, packet) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(decoder, packet);
            drain();
        }
        av_packet_unref(packet);
    }
    // A null packet flushes the decoder, so frames it still holds after the last packet reach
    // on_frame too.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
}

// Returns -1 when the stream has no known duration, which info prints as -1.000.
double stream_seconds(const AVStream& stream) {
    return stream.duration != AV_NOPTS_VALUE ? stream.duration * av_q2d(stream.time_base) : -1;
}

// Prints video keys only if a video stream exists, and audio keys only if an audio stream exists;
// a file with neither prints nothing and still exits with 0.
int info(const char* path) {
    Input input(path);
    if (const int v = input.stream(AVMEDIA_TYPE_VIDEO); v >= 0) {
        const AVStream& s = *input.format->streams[v];
        std::printf("video_codec=%s\nwidth=%d\nheight=%d\npix_fmt=%s\nvideo_duration=%.3f\n"
                    "video_frames=%lld\n",
                    avcodec_get_name(s.codecpar->codec_id), s.codecpar->width, s.codecpar->height,
                    av_get_pix_fmt_name(static_cast<AVPixelFormat>(s.codecpar->format)),
                    stream_seconds(s), static_cast<long long>(s.nb_frames));
    }
    if (const int a = input.stream(AVMEDIA_TYPE_AUDIO); a >= 0) {
        const AVStream& s = *input.format->streams[a];
        std::printf("audio_codec=%s\naudio_rate=%d\naudio_channels=%d\naudio_duration=%.3f\n",
                    avcodec_get_name(s.codecpar->codec_id), s.codecpar->sample_rate,
                    s.codecpar->ch_layout.nb_channels, stream_seconds(s));
    }
    return 0;
}

int pixel(const char* path, double at, int x, int y) {
    bool found = false;
    decode(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, double time) {
        // The 1e-6 slack lets a frame whose time rounds just below SECONDS still count as being at
        // it.
        if (time + 1e-6 < at) {
            return true;
        }
        // Same size in and out with point sampling, so each RGB pixel comes from its own source
        // pixel alone.
        SwsContext* sws = sws_getContext(
            frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
            frame.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        // The source is read with BT.709 coefficients when tagged so and BT.601 otherwise, and as
        // full range only for JPEG range. The output is full range, with brightness 0 and contrast
        // and saturation at 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(sws,
                                 sws_getCoefficients(frame.colorspace == AVCOL_SPC_BT709
                                                         ? SWS_CS_ITU709
                                                         : SWS_CS_ITU601),
                                 frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        // swscale writes in whole SIMD blocks: padded rows and some slack at the end.
        const int stride = (frame.width * 3 + 63) & ~63;
        // The stride is rounded up to a multiple of 64 bytes: a 301-pixel row of 903 bytes becomes
        // 960. One extra row and 64 bytes give further room at the end.
        std::vector<uint8_t> rgb(static_cast<size_t>(stride) * (frame.height + 1) + 64);
        uint8_t* planes[1] = {rgb.data()};
        int strides[1] = {stride};
        sws_scale(sws, frame.data, frame.linesize, 0, frame.height, planes, strides);
        sws_freeContext(sws);
        if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) {
            fail("pixel outside the frame");
        }
        // Three bytes a pixel, rows `stride` apart, so x=2, y=1 reads at stride + 6.
        const uint8_t* p = &rgb[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3];
        std::printf("%d %d %d\n", p[0], p[1], p[2]);
        found = true;
        // Returning false stops decoding after the first frame at or after the time.
        return false;
    });
    if (!found) {
        fail("no frame at that time");
    }
    return 0;
}

// Mono samples (channels averaged) and their rate.
std::vector<float> mono_samples(const char* path, int& rate) {
    // `rate` ends up as the sample rate of the last decoded frame and stays unchanged when there
    // is no sound.
    std::vector<float> samples;
    decode(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame& frame, double) {
        rate = frame.sample_rate;
        const int channels = frame.ch_layout.nb_channels;
        // Only planar float is read: each channel is its own array in extended_data, and the
        // channels are averaged sample by sample.
        if (frame.format != AV_SAMPLE_FMT_FLTP) {
            fail("expected planar float sound");
        }
        for (int i = 0; i < frame.nb_samples; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                sum += reinterpret_cast<const float*>(frame.extended_data[c])[i];
            }
            samples.push_back(sum / channels);
        }
        return true;
    });
    return samples;
}

// An empty range gives 0 rather than dividing by zero.
double rms(const float* first, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(first[i]) * first[i];
    }
    return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

int tone(const char* path, const std::vector<double>& frequencies) {
    int rate = 0;
    const std::vector<float> samples = mono_samples(path, rate);
    if (samples.empty()) {
        fail("no sound");
    }
    // Amplitude of each tone, window by window; the median is what the track carries, and a
    // phase jump in the feeding sound cannot spoil it.
    const size_t tone_window = static_cast<size_t>(rate) / 10;
    // Each window is correlated with a cosine and a sine at hz. For a sine of amplitude A over
    // whole cycles the sum reaches A·N/2, so 2·|sum|/N gives A back. At 48000 Hz a window is 4800
    // samples, and 440 Hz fits 44 cycles.
    for (double hz : frequencies) {
        std::vector<double> amplitudes;
        for (size_t at = 0; at + tone_window <= samples.size(); at += tone_window) {
            double re = 0;
            double im = 0;
            for (size_t i = 0; i < tone_window; ++i) {
                const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
                re += samples[at + i] * std::cos(phase);
                im += samples[at + i] * std::sin(phase);
            }
            amplitudes.push_back(2 * std::hypot(re, im) / static_cast<double>(tone_window));
        }
        if (amplitudes.empty()) {
            fail("too little sound");
        }
        std::ranges::sort(amplitudes);
        // The median is the middle element after sorting; with an even count it is the upper of
        // the two middle values.
        std::printf("tone_%g=%.4f\n", hz, amplitudes[amplitudes.size() / 2]);
    }
    const double overall = rms(samples.data(), samples.size());
    std::printf("rms=%.4f\n", overall);
    // Silent stretches inside the track (the first and last 100 ms aside) mean lost sound.
    const size_t window = static_cast<size_t>(rate) / 50;
    // At 48000 Hz the windows are 960 samples (20 ms) and the margin is 4800 samples (100 ms). A
    // window counts as quiet when its RMS is under a quarter of the whole track's.
    const size_t margin = static_cast<size_t>(rate) / 10;
    int quiet = 0;
    for (size_t at = margin; at + window + margin <= samples.size(); at += window) {
        if (rms(&samples[at], window) < overall * 0.25) {
            ++quiet;
        }
    }
    std::printf("quiet_windows=%d\n", quiet);
    return 0;
}

// Times at which a signal rises through its threshold, at least `gap` apart.
std::vector<double> rising_edges(const std::vector<std::pair<double, double>>& signal,
                                 double threshold, double gap) {
    std::vector<double> edges;
    bool high = true; // a signal that starts high is not an edge
    for (const auto& [time, value] : signal) {
        // An edge is a step from at or below the threshold to above it, more than `gap` after the
        // previous edge; rises closer than that are dropped.
        if (!high && value > threshold && (edges.empty() || time - edges.back() > gap)) {
            edges.push_back(time);
        }
        high = value > threshold;
    }
    return edges;
}

int sync(const char* path) {
    std::vector<std::pair<double, double>> luma;
    decode(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, double time) {
        double sum = 0;
        for (int y = 0; y < frame.height; y += 8) {
            for (int x = 0; x < frame.width; x += 8) {
                // The mean of every 8th pixel of every 8th row of the first plane stands in for
                // the frame's brightness.
                sum += frame.data[0][y * frame.linesize[0] + x];
            }
        }
        luma.push_back({time, sum / ((frame.height / 8.0) * (frame.width / 8.0))});
        return true;
    });
    int rate = 0;
    const std::vector<float> samples = mono_samples(path, rate);
    std::vector<std::pair<double, double>> loudness;
    // Loudness is RMS over 1 ms blocks, 48 samples at 48000 Hz, so beep edges are timed to about a
    // millisecond.
    const size_t step = static_cast<size_t>(rate) / 1000;
    for (size_t at = 0; at + step <= samples.size(); at += step) {
        loudness.push_back({static_cast<double>(at) / rate, rms(&samples[at], step)});
    }
    // Flashes are rises of mean brightness above 128, and beeps are rises of block RMS above 0.05.
    // Both need more than 0.3 s between edges.
    const auto flashes = rising_edges(luma, 128, 0.3);
    const auto beeps = rising_edges(loudness, 0.05, 0.3);
    std::vector<double> offsets;
    for (double flash : flashes) {
        // Each flash is paired with the nearest beep within 0.25 s. A positive offset means the
        // sound comes after the picture; a flash with no such beep is left out.
        const auto nearest = std::ranges::min_element(
            beeps, {}, [&](double beep) { return std::abs(beep - flash); });
        if (nearest != beeps.end() && std::abs(*nearest - flash) < 0.25) {
            offsets.push_back((*nearest - flash) * 1000);
        }
    }
    std::printf("flashes=%zu\nbeeps=%zu\npairs=%zu\n", flashes.size(), beeps.size(),
                offsets.size());
    for (const auto& [name, times] : {std::pair{"flash_times", &flashes}, {"beep_times", &beeps}}) {
        std::printf("%s=", name);
        for (double t : *times) {
            std::printf("%.1f ", t * 1000);
        }
        std::printf("\n");
    }
    if (!offsets.empty()) {
        // Sorting serves the median, min and max; the mean is summed in shares of 1/count.
        std::ranges::sort(offsets);
        double mean = 0;
        for (double o : offsets) {
            mean += o / static_cast<double>(offsets.size());
        }
        std::printf("offset_mean_ms=%.1f\noffset_median_ms=%.1f\noffset_min_ms=%.1f\n"
                    "offset_max_ms=%.1f\n",
                    mean, offsets[offsets.size() / 2], offsets.front(), offsets.back());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    // With no command the string is empty and falls through to the usage line.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "info" && argc == 3) {
        return info(argv[2]);
    }
    if (command == "pixel" && argc == 6) {
        // atof and atoi read text that is not a number as 0, so a bad SECONDS or coordinate is not
        // refused here.
        return pixel(argv[2], std::atof(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (command == "tone" && argc >= 4) {
        std::vector<double> frequencies;
        for (int i = 3; i < argc; ++i) {
            frequencies.push_back(std::atof(argv[i]));
        }
        return tone(argv[2], frequencies);
    }
    if (command == "sync" && argc == 3) {
        return sync(argv[2]);
    }
    // Exit status 2 marks a usage error, apart from the 1 that fail() gives.
    std::fprintf(stderr, "usage: mediaprobe info|pixel|tone|sync FILE ...\n");
    return 2;
}
