// A TestApp wired to the scripted capture helper, with short waits, and a toolbar window.
#pragma once

#include "fake_capture.h"
#include "recorder/cursor.h"
#include "recorder/recorder.h"
#include "test_app.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

class RecordingTest : public ::testing::Test {
protected:
    RecordingTest() {
        using std::chrono::milliseconds;
        Timings& timings = t.config.timings;
        timings.stop_exit_poll = milliseconds(2);
        timings.stop_file_poll = milliseconds(2);
        timings.tracking_stop_settle = milliseconds(5);
        timings.cursor_sample_period = milliseconds(1);
        t.platform.set_display(2, Rect{1440, 0, 1920, 1080});
        t.platform.set_display(5, Rect{0, 0, 800, 600}, false);
        t.shell.add_window("toolbar");
    }

    ~RecordingTest() override {
        // The sampler holds a reference to the fake platform.
        if (recorder::cursor::TRACKING.load())
            recorder::cursor::stop_tracking(std::chrono::milliseconds(5));
    }

    CommandResult call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return *t.call(command, std::move(args));
    }

    // Starts a recording and waits until the helper runs.
    void start(nlohmann::json args) {
        std::size_t before = helper.runs().size();
        auto answer = call("start_recording", std::move(args));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, nullptr);
        helper.wait_runs(before + 1);
    }

    // A recording whose helper, once told to stop, stays silent until `go` exists and only then
    // writes its files, long after the stop (shortened here) has given up. Answers the video's
    // path.
    std::string start_one_that_outlives_its_stop(const std::filesystem::path& go) {
        t.config.timings.stop_exit_poll = std::chrono::milliseconds(5);
        t.config.timings.stop_exit_checks = 10;
        t.config.timings.stop_file_checks = 5;
        helper.set_script("wait_term\nwait_file " + go.string() + "\ncreate_outputs\nexit 0");
        start({{"sourceType", "screen"}});
        return recorder::VIDEO_OUTPUT_PATH.get()->string();
    }

    RecordingState status() { return t.state.recording_state.get(); }

    TestApp t;
    FakeCapture helper{t};
};
