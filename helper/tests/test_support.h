#pragma once

// Reads back what the recorders wrote, in a folder of each test's own.
extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace mavu::testing {

// The process's file size limit lowered to `bytes` (a write past it fails with EFBIG instead of
// raising SIGXFSZ) until the end of the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*old_handler_)(int);
    bool ok_ = false;
};

struct VideoFacts {
    std::string codec;
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    long long frames = 0;
    double seconds = 0;
};

inline std::optional<VideoFacts> probe_video(const std::filesystem::path& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return std::nullopt;
    }
    std::optional<VideoFacts> facts;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVStream* stream = format->streams[index];
            facts = VideoFacts{avcodec_get_name(stream->codecpar->codec_id),
                               stream->codecpar->width,
                               stream->codecpar->height,
                               static_cast<AVPixelFormat>(stream->codecpar->format),
                               static_cast<long long>(stream->nb_frames),
                               stream->duration * av_q2d(stream->time_base)};
        }
    }
    avformat_close_input(&format);
    return facts;
}

// The folder's entries, to show that nothing half-written is left behind.
inline int count_entries(const std::filesystem::path& folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// A fresh folder for each test, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mavu-capture-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

} // namespace mavu::testing
