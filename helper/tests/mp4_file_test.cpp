#include "mp4_file.h"
#include "test_support.h"
#include "video_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mavu {
namespace {

class Mp4FileTest : public testing::TempFolderTest {
protected:
    // Encodes `frames` grey pictures into `file`, one per tick of 1/30 s.
    static void write_frames(Mp4File& file, int frames) {
        std::vector<std::int64_t> times(static_cast<std::size_t>(frames));
        std::iota(times.begin(), times.end(), 0);
        write_pictures(file, times, AVRational{1, 30});
    }

    // Encodes grey pictures at the given times into `file`.
    static void write_pictures(Mp4File& file, const std::vector<std::int64_t>& times,
                               AVRational time_base) {
        auto encoder = VideoEncoder::open({64, 48, time_base, 30});
        ASSERT_TRUE(encoder.has_value()) << encoder.error();
        auto stream = file.add_stream((*encoder)->context());
        ASSERT_TRUE(stream.has_value());
        ASSERT_TRUE(file.start().has_value());
        av::FramePtr frame = av::make_frame();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 64;
        frame->height = 48;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        auto sink = [&](AVPacket* packet) { file.write(packet, *stream, time_base); };
        for (const std::int64_t time : times) {
            ASSERT_GE(av_frame_make_writable(frame.get()), 0);
            for (int plane = 0; plane < 3; ++plane) {
                std::memset(frame->data[plane], 128,
                            static_cast<std::size_t>(frame->linesize[plane]) *
                                (plane == 0 ? 48 : 24));
            }
            frame->pts = time;
            ASSERT_TRUE((*encoder)->encode(frame.get(), sink).has_value());
        }
        ASSERT_TRUE((*encoder)->encode(nullptr, sink).has_value());
    }
};

TEST_F(Mp4FileTest, TheFileAppearsOnlyWhenFinished) {
    const auto path = folder_ / "out.mp4";
    auto file = Mp4File::create(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    write_frames(**file, 10);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE((*file)->finish().has_value());
    file->reset();

    const auto facts = testing::probe_video(path);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->frames, 10);
    EXPECT_EQ(testing::count_entries(folder_), 1);
}

// Pictures that come unevenly (frames lost on a busy machine) still make a track that lasts
// until the last one has been shown, and no longer.
TEST_F(Mp4FileTest, TheTrackEndsOneFrameAfterTheLastPicture) {
    constexpr AVRational kTimeBase{1, 90000};
    constexpr std::int64_t kFrame = 3000; // at 30 fps
    const struct {
        const char* name;
        std::vector<std::int64_t> gaps; // after a second of even frames
    } cases[] = {
        {"even", {}},
        {"a slow end", {27000, 27000, 27000}},
        {"one late frame", {45000}},
        {"an uneven end", {3000, 30000, 6000, 24000, 3000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> times;
        for (int i = 0; i < 30; ++i) {
            times.push_back(i * kFrame);
        }
        for (const std::int64_t gap : c.gaps) {
            times.push_back(times.back() + gap);
        }
        const auto path = folder_ / "uneven.mp4";
        auto file = Mp4File::create(path);
        ASSERT_TRUE(file.has_value()) << file.error();
        write_pictures(**file, times, kTimeBase);
        ASSERT_TRUE((*file)->finish().has_value());
        file->reset();

        const auto facts = testing::probe_video(path);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->frames, static_cast<long long>(times.size()));
        EXPECT_NEAR(facts->seconds, static_cast<double>(times.back() + kFrame) / 90000, 0.002);
        std::filesystem::remove(path);
    }
}

TEST_F(Mp4FileTest, AFileThatIsGivenUpLeavesNothing) {
    auto file = Mp4File::create(folder_ / "out.mp4");
    ASSERT_TRUE(file.has_value()) << file.error();
    write_frames(**file, 5);
    file->reset();
    EXPECT_EQ(testing::count_entries(folder_), 0);
}

// The temp folder is shared with every local user: neither name of the file is readable by
// them at any time, whatever the umask.
TEST_F(Mp4FileTest, BothNamesAreTheUsersAloneFromTheFirstByte) {
    namespace fs = std::filesystem;
    const mode_t old_umask = ::umask(022);
    const auto path = folder_ / "out.mp4";
    auto file = Mp4File::create(path);
    ::umask(old_umask);
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto partial = folder_ / (".out.mp4.partial-" + std::to_string(::getpid()));
    EXPECT_EQ(fs::status(partial).permissions(), fs::perms(0600));
    write_frames(**file, 3);
    ASSERT_TRUE((*file)->finish().has_value());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

// A writer that died left its hidden file, with its lock gone; one that is still writing holds
// its lock. The next file made in the folder removes only the first.
TEST_F(Mp4FileTest, LeftoversOfDeadWritersAreRemovedLiveOnesKept) {
    namespace fs = std::filesystem;
    const auto dead = folder_ / ".old.mp4.partial-4242";
    const auto held = folder_ / ".busy.mp4.partial-4343";
    std::ofstream(dead) << "half a recording";
    std::ofstream(held) << "a recording in progress";
    const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    auto live = Mp4File::create(folder_ / "live.mp4");
    ASSERT_TRUE(live.has_value()) << live.error();

    auto next = Mp4File::create(folder_ / "next.mp4");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(folder_ / (".live.mp4.partial-" + std::to_string(::getpid()))));
    ::close(writer);
}

TEST(PartialName, OnlyTheWritersOwnPatternCounts) {
    for (const char* name : {".a.mp4.partial-1", ".mavu-recording-x.mp4.partial-123456"}) {
        EXPECT_TRUE(is_partial_name(name)) << name;
    }
    for (const char* name : {"a.mp4.partial-1", ".a.mp4.partial-", ".a.mp4.partial-1x",
                             ".partial-1", ".a.mp4", ".a.mp4.partial-12.bak"}) {
        EXPECT_FALSE(is_partial_name(name)) << name;
    }
}

TEST_F(Mp4FileTest, AnUnwritableFolderIsReported) {
    auto file = Mp4File::create(folder_ / "missing" / "out.mp4");
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().find("cannot write"), std::string::npos) << file.error();
}

} // namespace
} // namespace mavu
