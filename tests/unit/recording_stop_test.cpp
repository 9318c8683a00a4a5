/*
 * Drives stop_recording, discard_recording and a start raced by a stop against the scripted
 * capture helper, and checks what a stop leaves behind: lines logged from the helper's two output
 * streams, cursor samples moved onto the video's clock and the recorded display, the answer sent
 * to the page, the last recording and the Idle state. Tests script the helper where needed, then
 * start, then stop. The assertions read shared recorder globals such as the cursor offset, output
 * paths and capture pid. wait_until polls for log lines, because the helper's streams are read
 * asynchronously.
 */
#include "recording_fixture.h"

#include <atomic>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <memory>

using nlohmann::json;
namespace fs = std::filesystem;
using recorder::CURSOR_VIDEO_OFFSET_MS;

namespace {

// Collects every captured log line that begins with prefix, in log order. An empty result means no
// line matched.
std::vector<std::string> log_lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : get_logs())
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// A sample at time t whose x follows the time (10 + t) and whose y is fixed at 20, so a test can
// tell from x alone which sample survived and how far it was shifted.
CursorEvent sample(double t) {
    return {t, 10 + t, 20, CursorShape::IBeam, true};
}

} // namespace

TEST_F(RecordingTest, FirstFrameLineSetsTheCursorOffset) {
    // The script prints a plain stdout line, a stderr line, a first-frame marker padded with
    // spaces, a tab and a carriage return, and a line that only begins with the marker; it then
    // waits for SIGTERM and writes its outputs.
    helper.set_script(R"(stdout starting\n
stderr a warning\n
stdout   FIRST_FRAME \t\r\n
stdout FIRST_FRAME and more\n
wait_term
create_outputs)");
    start({{"sourceType", "screen"}});
    // The streams are read asynchronously, so the test waits for the last stdout line before
    // counting what was logged.
    ASSERT_TRUE(wait_until([] { return log_has("[mavu-capture] FIRST_FRAME and more"); }));
    EXPECT_TRUE(wait_until([] { return log_has("ERR: [mavu-capture stderr] a warning"); }));

    EXPECT_TRUE(log_has("[mavu-capture] starting"));
    auto offset_lines = log_lines_starting("[mavu-capture] FIRST_FRAME — cursor offset: ");
    // Exactly one offset line is expected: the padded marker counts as the first frame, while the
    // line with words after the marker was logged as ordinary output above.
    ASSERT_EQ(offset_lines.size(), 1u);
    double offset = CURSOR_VIDEO_OFFSET_MS.get();
    EXPECT_GT(offset, 0.0) << "the cursor clock was running";
    // The logged offset is the stored value with one decimal; for example, 12.345 is logged as
    // 12.3ms.
    EXPECT_EQ(offset_lines[0],
              fmt::format("[mavu-capture] FIRST_FRAME — cursor offset: {:.1f}ms", offset));

    // The stop signals the helper once (checked at the end), and the helper's exit is logged with
    // status 0.
    auto answer = call("stop_recording");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(wait_until(
        [] { return log_has("[mavu-capture] exited: Ok(ExitStatus(exit status: 0))"); }));
    // Samples were taken before and after the first frame; only the later ones are kept, now
    // on the video's clock.
    auto last = t.state.last_recording.get();
    ASSERT_TRUE(last);
    for (const auto& e : last->cursor_track.events)
        EXPECT_GE(e.time_ms, 0.0);
    EXPECT_EQ(helper.runs().back().sigterms, 1);
}

TEST_F(RecordingTest, TextThatIsNotUtf8EndsThatStreamsReader) {
    // One write per stream, so that none meets a pipe the program has already closed.
    helper.set_script(R"(stdout before\n\xff\nFIRST_FRAME\nafter\n
stderr early\n\xfe\nlate\n
wait_term
create_outputs)");
    start({{"sourceType", "screen"}});
    // The stop is asked for right away. The test then waits for the log to settle, which ends with
    // the single exited line.
    ASSERT_TRUE(call("stop_recording").has_value());
    ASSERT_TRUE(wait_until([] { return log_has("[mavu-capture] before"); }));
    ASSERT_TRUE(wait_until([] { return log_has("ERR: [mavu-capture stderr] early"); }));
    ASSERT_TRUE(
        wait_until([] { return log_lines_starting("[mavu-capture] exited: ").size() == 1; }));

    // Whatever came after the bad line is lost, the first frame included.
    EXPECT_TRUE(log_lines_starting("[mavu-capture] FIRST_FRAME").empty());
    EXPECT_FALSE(log_has("[mavu-capture] after"));
    EXPECT_FALSE(log_has("ERR: [mavu-capture stderr] late"));
    // The two lines are before and the exited line.
    EXPECT_EQ(log_lines_starting("[mavu-capture] ").size(), 2u) << "no line for the bad text";
    // Only early remains from stderr; late came after the bad bytes.
    EXPECT_EQ(log_lines_starting("ERR: [mavu-capture stderr] ").size(), 1u);
}

// Times move to the video's clock and positions onto the recorded display, whose corner lies
// right of and above the main display's here.
TEST_F(RecordingTest, CursorSamplesMoveToTheVideoClockAndTheRecordedDisplay) {
    // Display 2 has its corner at x 1440, y -200 and is 1920 by 1080. A sample taken at time +
    // offset has x 10 + time + offset, so it is expected at x 10 + time + offset - 1440 and y 20 +
    // 200 = 220.
    t.platform.set_display(2, Rect{1440, -200, 1920, 1080});
    struct Case {
        const char* name;
        double offset;
        std::vector<double> times;
        std::vector<double> kept;
    };
    // Dropping is strict. With offset 16, the samples at 0 and 10 go, the one at 16 becomes 0 and
    // the one at 40 becomes 24. With offset 100, even 99.9 goes.
    const std::vector<Case> cases = {
        {"no first frame", 0, {0, 16, 32}, {0, 16, 32}},
        {"samples before the first frame dropped, one at it kept", 16, {0, 10, 16, 40}, {0, 24}},
        {"every sample before the first frame", 100, {0, 50, 99.9}, {}},
        {"no samples", 5, {}, {}},
    };
    // Settings are read, changed and written back as one value.
    auto settings = t.state.recording_settings.get();
    settings.cursor_tracking_enabled = false; // the samples come from the table
    t.state.recording_settings.set(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({{"sourceType", "screen"}, {"displayId", 2}});
        std::vector<CursorEvent> events;
        for (double time : c.times)
            events.push_back(sample(time));
        // These are set between start and stop, so the stop works from these samples and this
        // offset.
        recorder::cursor::EVENTS.set(events);
        CURSOR_VIDEO_OFFSET_MS.set(c.offset);

        auto answer = call("stop_recording");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        auto last = t.state.last_recording.get();
        ASSERT_TRUE(last);
        std::vector<CursorEvent> expected;
        for (double time : c.kept) {
            // The expected event is built from the unshifted sample, so its x carries the offset.
            // It is then moved: time back by the offset, x by the display's left edge and y by its
            // top.
            CursorEvent e = sample(time + c.offset);
            e.time_ms = time;
            e.x -= 1440;
            e.y += 200;
            expected.push_back(e);
        }
        EXPECT_EQ(last->cursor_track.events, expected);
        EXPECT_EQ(last->cursor_track.screen_width, 1920u);
        EXPECT_EQ(last->cursor_track.screen_height, 1080u);
        // Duration is the last kept time in seconds: 24 ms gives 0.024, 32 ms gives 0.032, and no
        // kept samples give 0.
        double duration = c.kept.empty() ? 0.0 : c.kept.back() / 1000.0;
        EXPECT_EQ(last->duration_seconds, duration);
        EXPECT_EQ((*answer)["durationSeconds"], duration);
        // For example, with offset 16 the line reads 2 events after offset 16.0ms.
        EXPECT_TRUE(log_has(fmt::format("[Mavu] Cursor: {} events after offset {:.1f}ms, "
                                        "screen=1920x1080",
                                        c.kept.size(), c.offset)));
    }
}

TEST_F(RecordingTest, StoppedRecordingAnswerAndLastRecording) {
    struct Case {
        const char* name;
        const char* script;
        bool webcam_kept;
    };
    // Both scripts wait for SIGTERM. The second leaves out the webcam file, which the stop must
    // then report as missing.
    const Case cases[] = {
        {"webcam file written", "wait_term\ncreate_outputs", true},
        {"webcam file missing", "wait_term\ncreate_video", false},
    };
    auto settings = t.state.recording_settings.get();
    // Webcam recording is on in both cases, so only the file's presence differs.
    settings.webcam_enabled = true;
    t.state.recording_settings.set(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.set_script(c.script);
        start({{"sourceType", "window"}});
        // The paths are read while recording, since the stop clears the video path (checked at the
        // end of the loop).
        auto video = recorder::VIDEO_OUTPUT_PATH.get()->string();
        auto webcam = recorder::WEBCAM_OUTPUT_PATH.get()->string();

        auto answer = call("stop_recording");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        auto last = t.state.last_recording.get();
        ASSERT_TRUE(last);
        // A missing webcam shows as null in the answer and as no path in the last recording.
        json webcam_path = c.webcam_kept ? json(webcam) : json(nullptr);
        // Keys in byte order, as the page gets them.
        EXPECT_EQ(answer->dump(),
                  fmt::format(R"({{"durationSeconds":{},"exists":true,"videoPath":{},)"
                              R"("webcamExists":{},"webcamPath":{}}})",
                              json(last->duration_seconds).dump(), json(video).dump(),
                              c.webcam_kept, webcam_path.dump()));
        EXPECT_EQ(last->video_path, video);
        EXPECT_EQ(last->webcam_path,
                  c.webcam_kept ? std::optional<std::string>(webcam) : std::nullopt);
        EXPECT_TRUE(log_has(fmt::format("[Mavu] Recording stopped — file={}, exists=true, "
                                        "webcam={}",
                                        video, c.webcam_kept)));
        // The stop clears the output path and returns the recorder to Idle, so the next case can
        // start again.
        EXPECT_FALSE(recorder::VIDEO_OUTPUT_PATH.get().has_value());
        EXPECT_EQ(status(), RecordingState::Idle);
    }
}

TEST_F(RecordingTest, HelperIgnoringSigtermIsLeftRunning) {
    // Because the helper ignores SIGTERM, it keeps running after the stop.
    helper.set_script("ignore_term\ncreate_outputs\nwait_term");
    start({{"sourceType", "screen"}});
    // Kept so its pid can be compared with the one the recorder still holds.
    auto run = helper.runs().back();
    // The outputs exist once the fake ignores SIGTERM.
    ASSERT_TRUE(wait_until([] { return fs::exists(*recorder::VIDEO_OUTPUT_PATH.get()); }));

    auto answer = call("stop_recording");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(status(), RecordingState::Idle);
    EXPECT_EQ(helper.runs().back().sigterms, 1) << "one SIGTERM and nothing stronger";
    // There is no exit code, because the helper has not exited.
    EXPECT_FALSE(helper.runs().back().exit_code);
    // CAPTURE_PID still names the helper after the stop.
    EXPECT_EQ(recorder::CAPTURE_PID.load(), static_cast<std::uint32_t>(run.pid));
}

TEST_F(RecordingTest, MissingVideoFileFailsTheStopAndKeepsTheLastRecording) {
    // A recording from before, which a failed stop must not replace.
    LastRecording previous{"/earlier.mp4", {}, std::nullopt, 1.5};
    t.state.last_recording.set(previous);
    // The helper exits cleanly on SIGTERM without writing a video.
    helper.set_script("wait_term\nexit 0");
    start({{"sourceType", "screen"}});

    EXPECT_EQ(call("stop_recording"),
              CommandResult(std::unexpected(
                  "Recording file was not created — the capture process may have crashed or been "
                  "stopped too quickly. Try recording for a longer duration.")));
    // The failed stop still returns the recorder to Idle, so a new start is possible.
    EXPECT_EQ(status(), RecordingState::Idle);
    ASSERT_TRUE(t.state.last_recording.get());
    EXPECT_EQ(t.state.last_recording.get()->video_path, "/earlier.mp4");

    // The next recording starts and stops normally.
    helper.set_script("");
    // After the failure, a new start succeeds and its stop replaces the earlier recording.
    start({{"sourceType", "screen"}});
    ASSERT_TRUE(call("stop_recording").has_value());
    EXPECT_NE(t.state.last_recording.get()->video_path, "/earlier.mp4");
}

TEST_F(RecordingTest, DiscardDeletesTheLastRecordingAndShowsTheToolbar) {
    const fs::path video = t.tmp / "mavu-recording-x.mp4";
    const fs::path webcam = t.tmp / "mavu-webcam-x.mp4";
    // Real files, so the test can see discard delete them.
    std::ofstream(video) << "v";
    std::ofstream(webcam) << "w";
    t.state.last_recording.set(LastRecording{video.string(), {}, webcam.string(), 2});

    // Three rounds: the first deletes the files and clears the last recording. Later rounds find
    // nothing to delete, yet still answer null and show the toolbar.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Only the shell calls made by this round are compared.
        auto calls_before = t.shell.calls().size();
        EXPECT_EQ(call("discard_recording"), json(nullptr));
        auto calls = t.shell.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()),
                  (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
        EXPECT_FALSE(t.state.last_recording.get());
    }
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(webcam));
    // There is one log line in all, from the first round, and it names only the video.
    EXPECT_EQ(log_lines_starting("[Mavu] Discarded recording: "),
              std::vector<std::string>{"[Mavu] Discarded recording: " + video.string()});
}

// A stop that comes while a start is still on its way to the helper waits for that start and
// then stops its helper: no helper is left running that nobody will stop.
TEST_F(RecordingTest, StopDuringAStartStopsTheHelperThatStartBrings) {
    // The first display lookup fulfils reached_lookup, then blocks until release_lookup is set.
    std::promise<void> reached_lookup, release_lookup;
    std::shared_future<void> released = release_lookup.get_future().share();
    std::atomic<bool> first_lookup{true};
    // The start is held between the status change and the helper's spawn.
    t.platform.on_display_lookup([&] {
        // exchange makes only the first lookup block. Later lookups return at once, so nothing
        // after the raced start can hang here.
        if (!first_lookup.exchange(false)) return;
        reached_lookup.set_value();
        released.wait();
    });
    // Sends a command without waiting and returns a future for its answer. The promise sits in a
    // shared_ptr so the copied callback can fill it after this lambda returns.
    auto call_async = [&](const std::string& command, json args) {
        auto answer = std::make_shared<std::promise<CommandResult>>();
        auto future = answer->get_future();
        EXPECT_TRUE(
            invoke_handler(t.app, {command, std::move(args), "toolbar", [answer](CommandResult r) {
                                       answer->set_value(std::move(r));
                                   }}));
        return future;
    };

    auto started = call_async("start_recording", {{"sourceType", "screen"}});
    // Waits until the start is held inside the lookup; 20 s bounds the wait if it never gets
    // there.
    ASSERT_EQ(reached_lookup.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    auto stopped = call_async("stop_recording", json::object());
    // Give the stop its chance to overtake the start before the start goes on.
    stopped.wait_for(std::chrono::milliseconds(200));
    // Lets the held start go on to spawn its helper.
    release_lookup.set_value();

    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Both calls succeed, and the stop's answer reports an existing video from the helper the
    // start brought.
    EXPECT_TRUE(started.get().has_value());
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = stopped.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE((*answer)["exists"].get<bool>());

    // Exactly one helper was spawned, and the stop ended it with a single SIGTERM.
    auto runs = helper.wait_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return helper.runs().front().exit_code.has_value(); }))
        << "the helper of the raced start is still running";
    EXPECT_EQ(helper.runs().front().sigterms, 1);
    EXPECT_EQ(status(), RecordingState::Idle);
}
