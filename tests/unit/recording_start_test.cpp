/*
 * Tests starting a recording, and the commands around it, with the RecordingTest fixture's
 * scripted helper. Each case sets settings or state and calls start, which returns once the helper
 * has run. It then reads the helper's argv, the recorder's published values and the toolbar
 * scripts. Finally it stops the recording so the next case begins from Idle. The refusal tests
 * force recording_state directly and set it back to Idle at the end, since no helper runs that
 * would return it there.
 */
#include "recording_fixture.h"

#include "util/process.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/wait.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Replaces the drawn temp file names by <video> and <webcam> once they have the expected form.
std::vector<std::string> with_placeholders(std::vector<std::string> argv, const fs::path& tmp) {
    // Output names carry a UUID version 4 shape (the 4 and the 8, 9, a or b digits mark version
    // and variant) inside the test's temp directory. Only an exact match of the whole argument is
    // replaced, so a name in another directory or form stays visible in the comparison.
    const std::string dir = tmp.string() + "/";
    const std::regex video(dir +
                           "mavu-recording-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]"
                           "{3}-[0-9a-f]{12}\\.mp4");
    const std::regex webcam(dir + "mavu-webcam-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]"
                                  "{3}-[0-9a-f]{12}\\.mp4");
    for (auto& a : argv) {
        if (std::regex_match(a, video)) a = "<video>";
        if (std::regex_match(a, webcam)) a = "<webcam>";
    }
    return argv;
}

} // namespace

TEST_F(RecordingTest, HelperArgumentsFollowSettingsAndArguments) {
    // Display 6 has a negative width and a height past 32 bits, which the recorded size clamps to
    // 0 and 4294967295.
    t.platform.set_display(6, Rect{0, 0, -5.5, 5e9});
    struct Case {
        const char* name;
        json args;
        std::function<void(RecordingSettings&)> settings;
        std::vector<std::string> argv;
        // Expected recorded display size: 1920 by 1080 for the active display 2, otherwise the
        // main display's 1440 by 900 unless clamped.
        std::uint32_t width, height;
    };
    auto defaults = [](RecordingSettings&) {};
    const std::vector<std::string> base_window = {"--output", "<video>", "--fps",
                                                  "60",       "--mode",  "window"};
    // Arguments come in a fixed order: output, fps and mode; then window, display and crop; then
    // audio switches; then the webcam options. A windowId is passed on even in screen mode.
    const std::vector<Case> cases = {
        {"window mode without windowId",
         {{"sourceType", "window"}},
         defaults,
         base_window,
         1440,
         900},
        {"screen mode with windowId and an active display",
         {{"sourceType", "screen"}, {"windowId", 42}, {"displayId", 2}},
         [](RecordingSettings& s) { s.fps = 30; },
         {"--output", "<video>", "--fps", "30", "--mode", "screen", "--window", "42", "--display",
          "2"},
         1920,
         1080},
        {"inactive display: main display's size, the given id passed on",
         {{"sourceType", "screen"}, {"displayId", 5}},
         defaults,
         {"--output", "<video>", "--fps", "60", "--mode", "screen", "--display", "5"},
         1440,
         900},
        {"bounds beyond 32 bits: negative to 0, too large to the maximum",
         {{"sourceType", "screen"}, {"displayId", 6}},
         defaults,
         {"--output", "<video>", "--fps", "60", "--mode", "screen", "--display", "6"},
         0,
         4294967295u},
        {"unknown display",
         {{"sourceType", "screen"}, {"displayId", 77}},
         defaults,
         {"--output", "<video>", "--fps", "60", "--mode", "screen", "--display", "77"},
         1440,
         900},
        {"area mode with a stored crop",
         {{"sourceType", "area"}},
         [](RecordingSettings& s) {
             // Zero and negative crop values are passed through as written, joined with commas.
             s.area_crop = AreaCrop{10, -20, 0, -5};
         },
         {"--output", "<video>", "--fps", "60", "--mode", "area", "--crop", "10,-20,0,-5"},
         1440,
         900},
        {"area mode without a crop",
         {{"sourceType", "area"}},
         defaults,
         {"--output", "<video>", "--fps", "60", "--mode", "area"},
         1440,
         900},
        {"a crop outside area mode",
         {{"sourceType", "window"}},
         [](RecordingSettings& s) {
             // A stored crop is ignored outside area mode, leaving the plain window arguments.
             s.area_crop = AreaCrop{1, 2, 3, 4};
         },
         base_window,
         1440,
         900},
        {"mic off with a device chosen, system audio off",
         {{"sourceType", "window"}},
         [](RecordingSettings& s) {
             // With the mic off its chosen device is dropped; the system-audio switch comes before
             // the mic switch.
             s.mic_enabled = false;
             s.mic_device_id = "mic-1";
             s.system_audio_enabled = false;
         },
         {"--output", "<video>", "--fps", "60", "--mode", "window", "--no-system-audio",
          "--no-mic"},
         1440,
         900},
        {"mic on with a device",
         {{"sourceType", "window"}},
         [](RecordingSettings& s) { s.mic_device_id = "Built-in mic 2"; },
         {"--output", "<video>", "--fps", "60", "--mode", "window", "--mic-device",
          "Built-in mic 2"},
         1440,
         900},
        {"webcam on without a camera",
         {{"sourceType", "window"}},
         [](RecordingSettings& s) { s.webcam_enabled = true; },
         {"--output", "<video>", "--fps", "60", "--mode", "window", "--webcam", "--webcam-output",
          "<webcam>"},
         1440,
         900},
        {"webcam on with a camera",
         {{"sourceType", "window"}},
         [](RecordingSettings& s) {
             // The camera's device comes between --webcam and --webcam-output, and a chosen camera
             // is dropped when the webcam is off, as the next case shows.
             s.webcam_enabled = true;
             s.camera_device_id = "cam0";
         },
         {"--output", "<video>", "--fps", "60", "--mode", "window", "--webcam", "--webcam-device",
          "cam0", "--webcam-output", "<webcam>"},
         1440,
         900},
        {"webcam off with a camera chosen",
         {{"sourceType", "window"}},
         [](RecordingSettings& s) { s.camera_device_id = "cam0"; },
         base_window,
         1440,
         900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins from default settings (60 fps, mic and system audio on, webcam off, as
        // the base arguments show) plus its own changes.
        RecordingSettings settings;
        c.settings(settings);
        t.state.recording_settings.set(settings);
        start(c.args);

        auto run = helper.runs().back();
        EXPECT_EQ(with_placeholders(run.argv, t.tmp), c.argv);
        auto size = recorder::RECORDED_DISPLAY_SIZE.get();
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        // A webcam output path is drawn only when the webcam is enabled.
        EXPECT_EQ(recorder::WEBCAM_OUTPUT_PATH.get().has_value(), settings.webcam_enabled);
        EXPECT_EQ(recorder::CAPTURE_PID.load(), static_cast<std::uint32_t>(run.pid));
        // Only the area case with a stored crop logs it, and that case's crop is the one in this
        // line.
        if (settings.area_crop && c.args["sourceType"] == "area") {
            EXPECT_TRUE(log_has("[Mavu] Area crop: x=10, y=-20, w=0, h=-5"));
        }
        ASSERT_TRUE(call("stop_recording").has_value());
        // A zero width falls back to the main display's size for the cursor track.
        auto track = t.state.last_recording.get()->cursor_track;
        // In the clamped case the width is 0, so the track takes 1440 by 900 for both sides even
        // though the recorded height is 4294967295.
        EXPECT_EQ(track.screen_width, c.width == 0 ? 1440u : c.width);
        EXPECT_EQ(track.screen_height, c.width == 0 ? 900u : c.height);
    }
}

TEST_F(RecordingTest, AreaCropCommandStoresTheRectangleForLaterRecordings) {
    // The command stores zero and negative sizes unchanged.
    ASSERT_EQ(call("set_area_crop", {{"x", 5}, {"y", 6}, {"w", -7}, {"h", 0}}), json(nullptr));
    EXPECT_EQ(t.state.recording_settings.get().area_crop, (AreaCrop{5, 6, -7, 0}));
    // A fractional value is refused by the dispatcher and leaves the crop as it was.
    EXPECT_FALSE(call("set_area_crop", {{"x", 1.5}, {"y", 6}, {"w", 7}, {"h", 8}}).has_value());
    // Two recordings in a row both end their arguments with the stored crop, so it outlives a
    // stop.
    for (int i = 0; i < 2; ++i) {
        start({{"sourceType", "area"}});
        auto argv = helper.runs().back().argv;
        EXPECT_EQ(argv.back(), "5,6,-7,0");
        ASSERT_TRUE(call("stop_recording").has_value());
    }
}

TEST_F(RecordingTest, StartRefusalsAndTheMicrophoneMonitor) {
    // A stand-in monitor, so we can see whether the start stopped it.
    auto monitor = spawn_process({"sleep", "30"});
    ASSERT_TRUE(monitor);
    t.state.mic_monitor_pid.set(static_cast<std::uint32_t>(monitor->pid));

    // Source types are matched case-sensitively, and any other word or an empty one is refused
    // before anything else happens.
    for (const char* source : {"Screen", "WINDOW", "display", ""}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(call("start_recording", {{"sourceType", source}}),
                  CommandResult(std::unexpected("Invalid source type")));
        EXPECT_EQ(status(), RecordingState::Idle);
    }
    EXPECT_TRUE(t.state.mic_monitor_pid.get().has_value()) << "an invalid start stops nothing";

    for (RecordingState busy :
         {RecordingState::Recording, RecordingState::Paused, RecordingState::Stopping}) {
        SCOPED_TRACE(static_cast<int>(busy));
        // The state is forced directly; no helper exists, so each refusal must leave it exactly as
        // set.
        t.state.recording_state.set(busy);
        EXPECT_EQ(call("start_recording", {{"sourceType", "screen"}}),
                  CommandResult(std::unexpected("Already recording")));
        EXPECT_EQ(status(), busy);
    }
    EXPECT_TRUE(helper.runs().empty());
    // A start refused as busy still stopped the microphone monitor and cleared its pid, unlike the
    // invalid source types above.
    EXPECT_FALSE(t.state.mic_monitor_pid.get().has_value());
    int wait_status = 0;
    // Reaping the child shows the monitor ended by SIGTERM.
    ASSERT_EQ(::waitpid(monitor->pid, &wait_status, 0), monitor->pid);
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM);
    // Restores Idle, since the forced Stopping state would otherwise remain with no helper to end
    // it.
    t.state.recording_state.set(RecordingState::Idle);
}

TEST_F(RecordingTest, RefusalsOfStopPauseAndResume) {
    struct Case {
        RecordingState state;
        const char* command;
        const char* error;
    };
    // Stop is refused in Idle and Stopping, pause in any state but Recording, and resume in any
    // state but Paused.
    const Case cases[] = {
        {RecordingState::Idle, "stop_recording", "Not recording"},
        {RecordingState::Stopping, "stop_recording", "Not recording"},
        {RecordingState::Idle, "pause_recording", "Not recording"},
        {RecordingState::Paused, "pause_recording", "Not recording"},
        {RecordingState::Stopping, "pause_recording", "Not recording"},
        {RecordingState::Idle, "resume_recording", "Not paused"},
        {RecordingState::Recording, "resume_recording", "Not paused"},
        {RecordingState::Stopping, "resume_recording", "Not paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " in " + std::string(recording_state_name(c.state)));
        t.state.recording_state.set(c.state);
        // The tracker's paused flag is set to match each state, so the check below shows that a
        // refusal leaves it untouched.
        recorder::cursor::PAUSED.store(c.state == RecordingState::Paused);
        EXPECT_EQ(call(c.command), CommandResult(std::unexpected(c.error)));
        EXPECT_EQ(status(), c.state);
        EXPECT_EQ(recorder::cursor::PAUSED.load(), c.state == RecordingState::Paused);
    }
    t.state.recording_state.set(RecordingState::Idle);
}

TEST_F(RecordingTest, PauseAndResumeFlipStatusAndTrackerOnly) {
    start({{"sourceType", "screen"}});
    // Starting sends exactly one script to the toolbar: the started notice.
    EXPECT_EQ(
        t.shell.scripts("toolbar"),
        std::vector<std::string>{"window.__onRecordingStarted && window.__onRecordingStarted()"});
    EXPECT_TRUE(recorder::cursor::TRACKING.load());

    EXPECT_EQ(call("pause_recording"), json(nullptr));
    EXPECT_EQ(status(), RecordingState::Paused);
    EXPECT_TRUE(recorder::cursor::PAUSED.load());
    EXPECT_EQ(call("resume_recording"), json(nullptr));
    EXPECT_EQ(status(), RecordingState::Recording);
    EXPECT_FALSE(recorder::cursor::PAUSED.load());
    EXPECT_EQ(helper.runs().back().sigterms, 0) << "the helper is not told";

    EXPECT_EQ(call("pause_recording"), json(nullptr));
    ASSERT_TRUE(call("stop_recording").has_value()) << "a paused recording stops";
    EXPECT_EQ(status(), RecordingState::Idle);
    EXPECT_FALSE(recorder::cursor::TRACKING.load());
}

TEST_F(RecordingTest, HelperThatCannotBeStartedLeavesIdle) {
    const fs::path missing = t.dir.path() / "no-helper" / "mavu-capture";
    const fs::path not_executable = t.dir.path() / "mavu-capture";
    { std::ofstream(not_executable) << "#!/bin/sh\n"; }
    // Read and write for the owner only, so spawning fails with a permission error rather than the
    // not-found message.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path helper;
        std::string error;
    };
    const Case cases[] = {
        {missing, "The capture helper mavu-capture was not found at " + missing.string() +
                      ". Rebuild Mavu Recorder so that it is built there."},
        {not_executable, "Failed to spawn mavu-capture: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper);
        t.config.capture_helper_path = c.helper;
        EXPECT_EQ(call("start_recording", {{"sourceType", "screen"}}),
                  CommandResult(std::unexpected(c.error)));
        // A failed spawn leaves no trace: state Idle, no cursor tracking or start time, and no
        // toolbar script.
        EXPECT_EQ(status(), RecordingState::Idle);
        EXPECT_FALSE(recorder::cursor::TRACKING.load());
        EXPECT_FALSE(recorder::cursor::START_TIME.get().has_value());
        EXPECT_TRUE(t.shell.scripts("toolbar").empty());
    }
}

// The helper holds stop signals back from its first instruction (it reads them itself), and
// its standard input is a pipe that only this process can close: its lifeline.
TEST_F(RecordingTest, HelperStartsWithStopSignalsHeldAndALifeline) {
    start({{"sourceType", "screen"}});
    auto run = helper.runs().back();
    EXPECT_TRUE(run.stop_signals_blocked);
    EXPECT_TRUE(run.stdin_is_pipe);
    EXPECT_FALSE(run.lifeline_closed);
    ASSERT_TRUE(call("stop_recording").has_value());
    // The stop delivers exactly one SIGTERM to the helper.
    EXPECT_EQ(helper.runs().back().sigterms, 1);
}
