// There are no video devices on the test machines; the camera pipeline is fed by FFmpeg's
// test picture source instead, through the same input, decoder, converter and encoder.
#include "camera_recorder.h"
#include "clock.h"
#include "output.h"
#include "recorder.h"
#include "screen_recorder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace mavu {
namespace {

class CameraPipelineTest : public testing::TempFolderTest {
protected:
    static CameraInput test_source(const std::string& filter) {
        return CameraInput{"lavfi", filter, {}, /*live=*/false};
    }
    // The camera's finish, with what it kept.
    static std::expected<VideoSummary, Fault> finish(CameraRecorder& camera) {
        if (auto done = camera.finish(); !done) {
            return std::unexpected(done.error());
        }
        return camera.summary();
    }
};

TEST_F(CameraPipelineTest, RecordsEveryPictureOfASourceAtEvenSize) {
    const auto output = folder_ / "camera.mp4";
    // 2 s at 30 pictures a second, odd-sized and in a format that needs converting. Whatever
    // the umask, the webcam video is the user's alone.
    const mode_t old_umask = ::umask(022);
    auto camera = CameraRecorder::open(
        test_source("testsrc2=size=641x481:rate=30:duration=2,format=yuyv422"), output);
    ::umask(old_umask);
    ASSERT_TRUE(camera.has_value()) << camera.error();
    Timeline timeline;
    timeline.origin_ns = monotonic_ns();
    std::string failure;
    (*camera)->start(timeline, [&](const Fault& fault) { failure = fault.detail; });
    while (!(*camera)->input_ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto summary = finish(**camera);
    ASSERT_TRUE(summary.has_value()) << summary.error().detail;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(summary->frames, 60);

    const auto facts = testing::probe_video(output);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->width, 640);
    EXPECT_EQ(facts->height, 480);
    EXPECT_EQ(facts->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(facts->frames, 60);
    EXPECT_EQ(std::filesystem::status(output).permissions(), std::filesystem::perms(0600));
    EXPECT_NEAR(facts->seconds, 2.0, 0.05);
}

TEST_F(CameraPipelineTest, PicturesBeforeTheScreenStartsAreLeftOut) {
    const auto output = folder_ / "camera.mp4";
    auto camera =
        CameraRecorder::open(test_source("testsrc2=size=320x240:rate=30:duration=2"), output);
    ASSERT_TRUE(camera.has_value()) << camera.error();
    // The screen's first frame came a second after the camera's first picture.
    Timeline timeline;
    timeline.origin_ns = monotonic_ns() + 1'000'000'000;
    (*camera)->start(timeline, [](const Fault&) {});
    while (!(*camera)->input_ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto summary = finish(**camera);
    ASSERT_TRUE(summary.has_value()) << summary.error().detail;
    const auto facts = testing::probe_video(output);
    ASSERT_TRUE(facts.has_value());
    EXPECT_NEAR(facts->frames, 30, 2);
}

TEST_F(CameraPipelineTest, AStopBeforeAnyPictureLeavesNoFile) {
    const auto output = folder_ / "camera.mp4";
    auto camera = CameraRecorder::open(test_source("testsrc2=size=320x240:rate=30"), output);
    ASSERT_TRUE(camera.has_value()) << camera.error();
    // The screen never delivered a frame, so the recording has no time line to join.
    Timeline timeline;
    (*camera)->start(timeline, [](const Fault&) {});
    const auto summary = finish(**camera);
    EXPECT_FALSE(summary.has_value());
    EXPECT_EQ(testing::count_entries(folder_), 0);
}

// A camera file that cannot be written ends the recording: the fault reaches the recording in
// plain words, and what was written is not removed.
TEST_F(CameraPipelineTest, AFileThatCannotBeWrittenIsAFault) {
    const auto output = folder_ / "camera.mp4";
    auto camera = CameraRecorder::open(
        test_source("testsrc2=size=640x480:rate=30:duration=2,noise=alls=100:allf=t"), output);
    ASSERT_TRUE(camera.has_value()) << camera.error();
    Timeline timeline;
    timeline.origin_ns = monotonic_ns();
    std::vector<Fault> faults;
    std::mutex lock;
    std::optional<testing::FileSizeLimit> limit(std::in_place, 1'000'000);
    ASSERT_TRUE(limit->ok());
    (*camera)->start(timeline, [&](const Fault& fault) {
        std::lock_guard guard(lock);
        faults.push_back(fault);
    });
    while (!(*camera)->input_ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto summary = finish(**camera);
    limit.reset();
    ASSERT_EQ(faults.size(), 1U);
    EXPECT_EQ(faults[0].words, "The recording is too large for its disk");
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().words, "The recording is too large for its disk");
    camera->reset();
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_EQ(testing::count_entries(folder_), 1); // the hidden file, with its pictures
}

// A thread of the camera's that fails (asked to, here) is a fault for the recording, and what
// was encoded until then is still finished into a playable file.
TEST_F(CameraPipelineTest, AFailedThreadStillFinishesTheFile) {
    const auto output = folder_ / "camera.mp4";
    auto camera =
        CameraRecorder::open(test_source("testsrc2=size=320x240:rate=30:duration=3"), output);
    ASSERT_TRUE(camera.has_value()) << camera.error();
    Timeline timeline;
    timeline.origin_ns = monotonic_ns();
    std::vector<Fault> faults;
    std::mutex lock;
    ::setenv("MAVU_CAPTURE_TEST_FAIL", "camera-encoding", 1);
    (*camera)->start(timeline, [&](const Fault& fault) {
        std::lock_guard guard(lock);
        faults.push_back(fault);
    });
    while (!(*camera)->input_ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto summary = finish(**camera);
    ::unsetenv("MAVU_CAPTURE_TEST_FAIL");
    ASSERT_EQ(faults.size(), 1U);
    EXPECT_EQ(faults[0].words, "The recorder failed: the camera-encoding thread failed on request");
    ASSERT_TRUE(summary.has_value()) << summary.error().detail;
    const auto facts = testing::probe_video(output);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_GT(facts->frames, 0);
    EXPECT_LT(facts->frames, 30);
}

TEST(CameraInput, IdsNameDevices) {
    EXPECT_EQ(camera_input("2")->url, "/dev/video2");
    EXPECT_EQ(camera_input("/dev/video5")->url, "/dev/video5");
}

} // namespace
} // namespace mavu
