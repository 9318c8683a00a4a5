// A recording whose helper ends without the user's stop, a stop that waits for a helper that
// is finishing, and a helper that finishes after a fault or after the stop gave up on it.
#include "recording_fixture.h"

#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <future>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view ENDED_CALL = "window.__onRecordingEnded && window.__onRecordingEnded(";

// The argument of every __onRecordingEnded call the toolbar got, in order.
std::vector<json> ended_calls(TestApp& t) {
    std::vector<json> out;
    for (const auto& script : t.shell.scripts("toolbar")) {
        if (!script.starts_with(ENDED_CALL) || !script.ends_with(")")) continue;
        out.push_back(json::parse(script.substr(ENDED_CALL.size(),
                                                script.size() - ENDED_CALL.size() - 1)));
    }
    return out;
}

const std::string FILE_NOT_CREATED =
    "Recording file was not created — the capture process may have crashed or been stopped too "
    "quickly. Try recording for a longer duration.";

} // namespace

// The helper ends while the recording runs (or is paused) and nobody stopped it: the recording
// ends at once, what the helper finished is kept, the toolbar learns why, and a stop that comes
// afterwards finds nothing to stop.
TEST_F(RecordingTest, HelperThatEndsByItselfEndsTheRecording) {
    struct Case {
        const char* name;
        const char* script;
        bool paused;
        const char* reason;
        bool kept;
    };
    const Case cases[] = {
        {"a fault after the first frame, file finished",
         "stdout FIRST_FRAME\\n\nwait_file {go}\ncreate_outputs\n"
         "stdout ERROR:The disk is full\\nFINISHING\\n\nexit 1",
         false, "The disk is full", true},
        {"paused, gone without a word", "wait_file {go}\ncreate_video\nexit 137", true,
         "The recorder stopped unexpectedly", true},
        {"a fault before the first frame, no file",
         "wait_file {go}\nstdout ERROR:The folder for recordings cannot be written\\n\nexit 1",
         false, "The folder for recordings cannot be written", false},
        {"two faults: the last one speaks",
         "wait_file {go}\nstdout ERROR:The screen can no longer be read\\n\n"
         "stdout ERROR:The sound server stopped\\n\nexit 1",
         false, "The sound server stopped", false},
    };
    auto settings = t.state.recording_settings.get();
    settings.webcam_enabled = true;
    t.state.recording_settings.set(settings);
    const LastRecording earlier{"/earlier.mp4", {}, std::nullopt, 1.5};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.state.last_recording.set(earlier);
        const fs::path go = t.tmp / fmt::format("go-{}", round++);
        std::string script = c.script;
        script.replace(script.find("{go}"), 4, go.string());
        helper.set_script(script);
        start({{"sourceType", "screen"}});
        const std::string video = recorder::VIDEO_OUTPUT_PATH.get()->string();
        const std::string webcam = recorder::WEBCAM_OUTPUT_PATH.get()->string();
        if (c.paused) {
            ASSERT_EQ(call("pause_recording"), json(nullptr));
        }
        const auto calls_before = ended_calls(t).size();
        std::ofstream(go) << "";

        ASSERT_TRUE(wait_until([&] { return ended_calls(t).size() == calls_before + 1; }));
        EXPECT_EQ(status(), RecordingState::Idle);
        EXPECT_FALSE(recorder::cursor::TRACKING.load()) << "cursor tracking stopped";
        EXPECT_FALSE(recorder::VIDEO_OUTPUT_PATH.get().has_value());
        json info = ended_calls(t).back();
        EXPECT_EQ(info["reason"], c.reason);
        auto last = t.state.last_recording.get();
        ASSERT_TRUE(last);
        if (c.kept) {
            EXPECT_EQ(last->video_path, video);
            const bool webcam_kept = std::string(c.script).find("create_outputs") != std::string::npos;
            EXPECT_EQ(last->webcam_path, webcam_kept ? std::optional(webcam) : std::nullopt);
            EXPECT_EQ(info["recording"]["videoPath"], video);
            EXPECT_EQ(info["recording"]["exists"], true);
            EXPECT_EQ(info["recording"]["webcamExists"], webcam_kept);
            EXPECT_TRUE(log_has(fmt::format(
                "ERR: [Mavu] Recording ended by itself: {} — kept file={}, webcam={}", c.reason,
                video, webcam_kept)));
        } else {
            EXPECT_EQ(last->video_path, "/earlier.mp4") << "nothing to keep, nothing replaced";
            EXPECT_TRUE(info["recording"].is_null());
            EXPECT_TRUE(log_has(fmt::format(
                "ERR: [Mavu] Recording ended by itself: {} — no file was kept", c.reason)));
        }
        EXPECT_EQ(call("stop_recording"), CommandResult(std::unexpected("Not recording")));
        EXPECT_EQ(helper.runs().back().sigterms, 0);

        // The next recording starts and stops as usual.
        helper.set_script("");
        start({{"sourceType", "screen"}});
        ASSERT_TRUE(call("stop_recording").has_value());
    }
}

TEST_F(RecordingTest, WarningLinesReachTheToolbarAndTheLog) {
    helper.set_script("stdout FIRST_FRAME\\nWARNING:No sound server is running; recording without "
                      "sound\\nWARNING: \\nWARNING:It's \\\"odd\\\"\\n\nwait_term\ncreate_outputs");
    start({{"sourceType", "screen"}});
    ASSERT_TRUE(wait_until([&] { return t.shell.scripts("toolbar").size() == 3; }));
    auto scripts = t.shell.scripts("toolbar");
    EXPECT_EQ(scripts[1], "window.__onRecordingWarning && window.__onRecordingWarning('No sound "
                          "server is running; recording without sound')");
    EXPECT_EQ(scripts[2],
              "window.__onRecordingWarning && window.__onRecordingWarning('It\\'s \"odd\"')");
    EXPECT_TRUE(log_has("[mavu-capture] WARNING:No sound server is running; recording without "
                        "sound"));
    ASSERT_TRUE(call("stop_recording").has_value());
    EXPECT_EQ(status(), RecordingState::Idle);
}

// After SIGTERM the stop waits as long as the helper keeps saying that it is finishing; a helper
// that falls silent gets the same bounded wait as before.
TEST_F(RecordingTest, StopWaitsWhileTheHelperIsFinishing) {
    // A silence of 100 ms ends the wait, then 60 ms for the file.
    t.config.timings.stop_exit_poll = std::chrono::milliseconds(10);
    t.config.timings.stop_exit_checks = 10;
    t.config.timings.stop_file_poll = std::chrono::milliseconds(10);
    t.config.timings.stop_file_checks = 6;
    // 20 lines 40 ms apart: 800 ms of finishing, far past the silence limit.
    helper.set_script("wait_term\nstdout FINISHING\\n\nrepeat 20 40 FINISHING 3 frames left\\n\n"
                      "create_outputs\nexit 0");
    start({{"sourceType", "screen"}});
    auto answer = call("stop_recording");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE((*answer)["exists"].get<bool>());
    EXPECT_TRUE(helper.runs().back().exit_code.has_value()) << "the stop waited for the exit";
    EXPECT_TRUE(ended_calls(t).empty()) << "a complete recording is a plain stop";
}

// A helper that falls silent while finishing: the stop gives up and says so; the file that
// comes later is not left behind but kept as the recording, and the toolbar is told.
TEST_F(RecordingTest, FileThatComesAfterTheStopGaveUpIsKept) {
    const fs::path go = t.tmp / "go";
    const std::string video = start_one_that_outlives_its_stop(go);
    EXPECT_EQ(call("stop_recording"), CommandResult(std::unexpected(FILE_NOT_CREATED)));
    EXPECT_EQ(status(), RecordingState::Idle);
    EXPECT_TRUE(log_has("ERR: [Mavu] Stop gave up waiting for the capture helper; its file is "
                        "kept if it comes: " +
                        video));
    EXPECT_TRUE(ended_calls(t).empty());

    std::ofstream(go) << "";
    ASSERT_TRUE(wait_until([&] { return ended_calls(t).size() == 1; }));
    json info = ended_calls(t).front();
    EXPECT_EQ(info["reason"], "The recording took too long to finish");
    EXPECT_EQ(info["recording"]["videoPath"], video);
    ASSERT_TRUE(t.state.last_recording.get());
    EXPECT_EQ(t.state.last_recording.get()->video_path, video);
    EXPECT_EQ(status(), RecordingState::Idle);
}

// The same late file while a newer recording runs: that recording is left alone and the file
// stays where it is, named in the log.
TEST_F(RecordingTest, LateFileDuringANewerRecordingIsOnlyNamed) {
    const fs::path go = t.tmp / "go";
    const std::string video = start_one_that_outlives_its_stop(go);
    ASSERT_FALSE(call("stop_recording").has_value());

    helper.set_script("");
    start({{"sourceType", "screen"}});
    std::ofstream(go) << "";
    const std::string named = "ERR: [Mavu] Recording finished after its stop gave up; another "
                              "recording is under way, so it stays at " +
                              video;
    ASSERT_TRUE(wait_until([&] { return log_has(named); }));
    EXPECT_EQ(status(), RecordingState::Recording);
    EXPECT_TRUE(ended_calls(t).empty());
    EXPECT_TRUE(fs::exists(video));
    ASSERT_TRUE(call("stop_recording").has_value());
}

// A helper that finished its file after a fault during the stop: the stop answers as usual, and
// the reason reaches the log and the toolbar rather than passing as a complete success.
TEST_F(RecordingTest, StopOfAHelperThatFinishedAfterAFault) {
    helper.set_script("stdout FIRST_FRAME\\n\nwait_term\ncreate_video\n"
                      "stdout ERROR:The disk is full\\nFINISHING\\n\nexit 1");
    start({{"sourceType", "screen"}});
    const std::string video = recorder::VIDEO_OUTPUT_PATH.get()->string();
    auto answer = call("stop_recording");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["videoPath"], video);
    EXPECT_TRUE(log_has("ERR: [Mavu] Recording finished after a fault: The disk is full — file=" +
                        video));
    auto calls = ended_calls(t);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["reason"], "The disk is full");
    EXPECT_EQ(calls[0]["recording"], *answer);
    EXPECT_EQ(t.state.last_recording.get()->video_path, video);
}
