#include "av.h"
#include "mp4_file.h"
#include "test_support.h"
#include "video_encoder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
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

    // Encodes `frames` pictures of noise, which take room, into `file`.
    static void write_noise(Mp4File& file, int frames) {
        std::vector<std::int64_t> times(static_cast<std::size_t>(frames));
        std::iota(times.begin(), times.end(), 0);
        write_pictures(file, times, AVRational{1, 30}, true);
    }

    // Encodes grey pictures (or noise) at the given times into `file`.
    static void write_pictures(Mp4File& file, const std::vector<std::int64_t>& times,
                               AVRational time_base, bool noise = false) {
        std::minstd_rand random(7);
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
                const auto bytes =
                    static_cast<std::size_t>(frame->linesize[plane]) * (plane == 0 ? 48 : 24);
                std::memset(frame->data[plane], 128, bytes);
                for (std::size_t i = 0; noise && i < bytes; ++i) {
                    frame->data[plane][i] = static_cast<std::uint8_t>(random());
                }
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
    ASSERT_TRUE(file.has_value()) << file.error().detail;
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
        times.reserve(30 + c.gaps.size());
        for (int i = 0; i < 30; ++i) {
            times.push_back(i * kFrame);
        }
        for (const std::int64_t gap : c.gaps) {
            times.push_back(times.back() + gap);
        }
        const auto path = folder_ / "uneven.mp4";
        auto file = Mp4File::create(path);
        ASSERT_TRUE(file.has_value()) << file.error().detail;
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

// A file given up before it took a picture leaves nothing; one that holds pictures is never
// removed by its writer, only left under its hidden name.
TEST_F(Mp4FileTest, AFileGivenUpIsRemovedOnlyWithoutPictures) {
    auto empty = Mp4File::create(folder_ / "empty.mp4");
    ASSERT_TRUE(empty.has_value()) << empty.error().detail;
    empty->reset();
    EXPECT_EQ(testing::count_entries(folder_), 0);

    auto file = Mp4File::create(folder_ / "out.mp4");
    ASSERT_TRUE(file.has_value()) << file.error().detail;
    write_frames(**file, 5);
    const auto partial = (*file)->partial_path();
    file->reset();
    EXPECT_TRUE(std::filesystem::exists(partial));
    EXPECT_EQ(testing::count_entries(folder_), 1);
}

// The temp folder is shared with every local user: neither name of the file is readable by
// them at any time, whatever the umask.
TEST_F(Mp4FileTest, BothNamesAreTheUsersAloneFromTheFirstByte) {
    namespace fs = std::filesystem;
    const mode_t old_umask = ::umask(022);
    const auto path = folder_ / "out.mp4";
    auto file = Mp4File::create(path);
    ::umask(old_umask);
    ASSERT_TRUE(file.has_value()) << file.error().detail;
    const auto partial = folder_ / (".out.mp4.partial-" + std::to_string(::getpid()));
    EXPECT_EQ(fs::status(partial).permissions(), fs::perms(0600));
    write_frames(**file, 3);
    ASSERT_TRUE((*file)->finish().has_value());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

// A writer that died left its hidden file, with its lock gone; one that is still writing holds
// its lock. The next file made in the folder removes only the first, and only when it is a
// recording of the program's own: other programs' hidden files stay, whatever their names.
TEST_F(Mp4FileTest, OnlyTheProgramsOwnUnlockedLeftoversAreRemoved) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        bool locked;
        bool removed;
    } cases[] = {
        {".mavu-recording-1b4e28ba-2fa1-11d2-883f-0016d3cca427.mp4.partial-4242", false, true},
        {".mavu-webcam-6fa459ea-ee8a-3ca4-894e-db77e160355e.mp4.partial-17", false, true},
        {".mavu-recording-0f8fad5b-d9cb-469f-a165-70867728950e.mp4.partial-4343", true, false},
        {".notes.txt.partial-42", false, false},
        {".report.pdf.partial-7", false, false},
        {".download.iso.partial-12345", false, false},
        {".old.mp4.partial-4242", false, false},
        {".mavu-recording-.mp4.partial-1", false, false},
        {".mavu-recording-x.mkv.partial-1", false, false},
        {".mavu-recording-x.mp4.partial-", false, false},
        {".mavu-recording-x.mp4.partial-1.bak", false, false},
        {"mavu-recording-x.mp4.partial-1", false, false},
    };
    std::vector<int> writers;
    for (const auto& c : cases) {
        std::ofstream(folder_ / c.name) << "part of a file";
        if (c.locked) {
            const int writer = ::open((folder_ / c.name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::flock(writer, LOCK_EX), 0);
            writers.push_back(writer);
        }
    }
    auto live = Mp4File::create(folder_ / "mavu-recording-live.mp4");
    ASSERT_TRUE(live.has_value()) << live.error().detail;

    auto next = Mp4File::create(folder_ / "mavu-recording-next.mp4");
    ASSERT_TRUE(next.has_value()) << next.error().detail;
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder_ / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::exists((*live)->partial_path()));
    for (const int writer : writers) {
        ::close(writer);
    }
}

// A file that cannot be made is a fault in the user's words, its cause in the detail.
TEST_F(Mp4FileTest, AFileThatCannotBeMadeIsAFaultInPlainWords) {
    const struct {
        std::filesystem::path path;
        const char* words;
    } cases[] = {
        {folder_ / "missing" / "out.mp4", "The folder for recordings does not exist"},
        {folder_ / (std::string(300, 'a') + ".mp4"), "The path of the recording is too long"},
    };
    for (const auto& c : cases) {
        auto file = Mp4File::create(c.path);
        ASSERT_FALSE(file.has_value()) << c.words;
        EXPECT_EQ(file.error().words, c.words);
        EXPECT_NE(file.error().detail.find("cannot write"), std::string::npos)
            << file.error().detail;
    }
}

// Room for the file's growth and its index is held past its end while it is written, and given
// back when it is finished.
TEST_F(Mp4FileTest, RoomIsReservedWhileWritingAndGivenBackAtTheEnd) {
    const auto path = folder_ / "out.mp4";
    auto file = Mp4File::create(path);
    ASSERT_TRUE(file.has_value()) << file.error().detail;
    if ((*file)->reserved() == 0) {
        GTEST_SKIP() << "this file system cannot reserve room";
    }
    write_frames(**file, 30);
    struct stat st {};
    ASSERT_EQ(::stat((*file)->partial_path().c_str(), &st), 0);
    EXPECT_GE(st.st_blocks * 512, (*file)->reserved());
    EXPECT_GT((*file)->reserved(), st.st_size + 64 * 1024);
    ASSERT_TRUE((*file)->finish().has_value());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_blocks * 512, st.st_size + 64 * 1024);
    EXPECT_EQ(testing::probe_video(path)->frames, 30);
}

// A write that fails (here: past the process's file size limit) is reported once, in plain
// words; nothing more is written, and the file, which cannot be finished, stays under its hidden
// name with its pictures.
TEST_F(Mp4FileTest, AFailedWriteIsReportedAndTheHiddenFileKept) {
    auto file = Mp4File::create(folder_ / "out.mp4");
    ASSERT_TRUE(file.has_value()) << file.error().detail;
    std::vector<Fault> faults;
    (*file)->on_fault([&](const Fault& fault) { faults.push_back(fault); });
    std::expected<void, Fault> finished;
    {
        testing::FileSizeLimit limit(20'000);
        ASSERT_TRUE(limit.ok());
        write_noise(**file, 60);
        finished = (*file)->finish();
    }

    ASSERT_EQ(faults.size(), 1U);
    EXPECT_EQ(faults[0].words, "The recording is too large for its disk");
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().words, "The recording is too large for its disk");
    const auto partial = (*file)->partial_path();
    file->reset();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "out.mp4"));
    ASSERT_TRUE(std::filesystem::exists(partial));
    EXPECT_EQ(std::filesystem::file_size(partial), 20'000U);
}

} // namespace
} // namespace mavu
