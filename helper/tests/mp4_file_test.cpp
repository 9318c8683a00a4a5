#include "mp4_file.h"
#include "test_support.h"
#include "video_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace mavu {
namespace {

class Mp4FileTest : public testing::TempFolderTest {
protected:
    // Encodes `frames` grey pictures into `file`.
    static void write_frames(Mp4File& file, int frames) {
        auto encoder = VideoEncoder::open({64, 48, AVRational{1, 30}, 30});
        ASSERT_TRUE(encoder.has_value()) << encoder.error();
        auto stream = file.add_stream((*encoder)->context());
        ASSERT_TRUE(stream.has_value());
        ASSERT_TRUE(file.start().has_value());
        av::FramePtr frame = av::make_frame();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 64;
        frame->height = 48;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        auto sink = [&](AVPacket* packet) { file.write(packet, *stream, AVRational{1, 30}); };
        for (int i = 0; i < frames; ++i) {
            ASSERT_GE(av_frame_make_writable(frame.get()), 0);
            for (int plane = 0; plane < 3; ++plane) {
                std::memset(frame->data[plane], 128,
                            static_cast<std::size_t>(frame->linesize[plane]) *
                                (plane == 0 ? 48 : 24));
            }
            frame->pts = i;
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

TEST_F(Mp4FileTest, AFileThatIsGivenUpLeavesNothing) {
    auto file = Mp4File::create(folder_ / "out.mp4");
    ASSERT_TRUE(file.has_value()) << file.error();
    write_frames(**file, 5);
    file->reset();
    EXPECT_EQ(testing::count_entries(folder_), 0);
}

TEST_F(Mp4FileTest, AnUnwritableFolderIsReported) {
    auto file = Mp4File::create(folder_ / "missing" / "out.mp4");
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().find("cannot write"), std::string::npos) << file.error();
}

} // namespace
} // namespace mavu
