/*
 * Drives the mic-monitor commands against a fake capture helper. start_mic_monitor spawns the
 * helper with --mic-monitor and the device, records its pid in the app state and reads its output:
 * MIC_LEVEL lines become calls on the toolbar window, while lines such as done or stderr text are
 * logged with a mic-monitor tag. A stop, a new start or the device "none" sends the running helper
 * SIGTERM and clears the pid. The fixture opens the toolbar first and, on teardown, stops any
 * monitor and waits until every run has logged the end of its stdout.
 */
#include "fake_capture.h"
#include "state.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>

using nlohmann::json;

namespace {

// Counts exact matches, so a line logged twice counts twice.
int count_logs(const std::string& text) {
    int n = 0;
    for (const auto& line : get_logs())
        n += line == text;
    return n;
}

// The expected script text, exactly as the app must send it, including the check that skips the
// call when the page has no hook.
std::string level_call(const std::string& level) {
    return "window.__onMicLevel && window.__onMicLevel(" + level + ")";
}

class MicMonitor : public ::testing::Test {
protected:
    MicMonitor() { t.shell.add_window("toolbar"); }

    // Every monitor is stopped and its readers are done before the app goes away.
    ~MicMonitor() override {
        state::stop_mic_monitor_process(t.state);
        // One end-of-stdout line is logged per run, so the number of runs is the count to wait
        // for.
        auto started = static_cast<int>(helper.runs().size());
        wait_until([&] { return count_logs("[Mavu] Mic monitor stdout ended") >= started; });
    }

    CommandResult start(const std::string& device) {
        return *t.call("start_mic_monitor", {{"deviceId", device}});
    }

    std::optional<std::uint32_t> monitor_pid() { return t.state.mic_monitor_pid.get(); }

    TestApp t;
    // Declared after t, so it is destroyed before t; both still exist while the destructor body
    // runs.
    FakeCapture helper{t, "wait_term"};
};

} // namespace

TEST_F(MicMonitor, ArgumentsAndStartLogLines) {
    // An empty device adds no argument, and a name with a double space stays a single argument.
    // The start log joins the device after a space, so the empty case ends in a trailing space.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"--mic-monitor"}},
        {"USB mic  2", {"--mic-monitor", "USB mic  2"}},
    };
    std::size_t started = 0;
    for (const auto& [device, argv] : cases) {
        SCOPED_TRACE(device);
        EXPECT_EQ(start(device), json(nullptr));
        // All cases share one helper, so the n-th start is the last of n runs.
        auto run = helper.wait_runs(++started).back();
        EXPECT_EQ(run.argv, argv);
        EXPECT_EQ(monitor_pid(), static_cast<std::uint32_t>(run.pid));
        EXPECT_TRUE(log_has("[Mavu] Starting mic monitor: " +
                            t.config.capture_helper_path.string() + " --mic-monitor " + device));
        EXPECT_TRUE(log_has("[Mavu] Mic monitor pid=" + std::to_string(run.pid)));
        EXPECT_EQ(t.call("stop_mic_monitor"), json(nullptr));
        EXPECT_FALSE(monitor_pid());
        ASSERT_TRUE(wait_until([&] { return helper.runs().back().exit_code.has_value(); }));
        EXPECT_EQ(helper.runs().back().sigterms, 1);
    }
}

TEST_F(MicMonitor, StartingAgainReplacesTheMonitorAndNoneOnlyStops) {
    ASSERT_EQ(start("a"), json(nullptr));
    helper.wait_runs(1); // the fake is ready for its SIGTERM
    ASSERT_EQ(start("b"), json(nullptr));
    auto runs = helper.wait_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(count_logs("[Mavu] Starting mic monitor: " + t.config.capture_helper_path.string() +
                         " --mic-monitor a"),
              1);
    // The first got its SIGTERM before the second was started; once it has exited and been
    // reaped, the recorded id is still the second one's.
    ASSERT_TRUE(wait_until([&] { return ::kill(runs[0].pid, 0) != 0 && errno == ESRCH; }));
    EXPECT_EQ(helper.runs()[0].sigterms, 1);
    EXPECT_EQ(monitor_pid(), static_cast<std::uint32_t>(runs[1].pid));

    EXPECT_EQ(start("none"), json(nullptr));
    EXPECT_FALSE(monitor_pid());
    ASSERT_TRUE(wait_until([&] { return helper.runs()[1].sigterms == 1; }));
    EXPECT_EQ(helper.runs().size(), 2u) << "\"none\" starts nothing";
    EXPECT_EQ(t.call("stop_mic_monitor"), json(nullptr)) << "nothing left to stop";
}

TEST_F(MicMonitor, LevelLinesReachTheToolbar) {
    // The expected calls below show the rules. Numbers print without an exponent or trailing zeros
    // (1e-7 as 0.0000001, 1.0 as 1), and +.5 passes. Spaces around the value, trailing text, an
    // empty value, hex and nan give no call. inf and -Infinity give 1 and 0, as do 1e50 and 1e-50.
    // A trailing \r is dropped, and lowercase mic_level is not a level line.
    const std::string output = "MIC_LEVEL:0.25\n"
                               "MIC_LEVEL:1.0\n"
                               "MIC_LEVEL:1e-3\n"
                               "MIC_LEVEL:1e-7\n"
                               "MIC_LEVEL:0.1\n"
                               "MIC_LEVEL:+.5\n"
                               "MIC_LEVEL: 0.5\n"
                               "MIC_LEVEL:0.5 \n"
                               "MIC_LEVEL:0.5x\n"
                               "MIC_LEVEL:\n"
                               "MIC_LEVEL:0x1p-2\n"
                               "MIC_LEVEL:nan\n"
                               "MIC_LEVEL:nan(7)\n"
                               "MIC_LEVEL:inf\n"
                               "MIC_LEVEL:-Infinity\n"
                               "MIC_LEVEL:1e50\n"
                               "MIC_LEVEL:1e-50\n"
                               "MIC_LEVEL:1234.5\n"
                               "MIC_LEVEL:0.75\r\n"
                               "\xff\xfe\n"
                               "mic_level:0.5\n"
                               "done\n";
    // Steps are separated by newlines: print the lines, write device busy to stderr, then wait for
    // SIGTERM so the run stays alive.
    helper.set_script(FakeCapture::print_step(output) + "\nstderr device busy\\n\nwait_term");
    ASSERT_EQ(start("mic"), json(nullptr));
    // done is the last stdout line, so once it is logged the level lines before it have been
    // handled.
    ASSERT_TRUE(wait_until([] { return log_has("[Mavu mic-monitor] done"); }));
    ASSERT_TRUE(wait_until([] { return log_has("[Mavu mic-monitor stderr] device busy"); }));

    EXPECT_EQ(t.shell.scripts("toolbar"),
              (std::vector<std::string>{
                  level_call("0.25"), level_call("1"), level_call("0.001"), level_call("0.0000001"),
                  level_call("0.1"), level_call("0.5"), level_call("1"), level_call("0"),
                  level_call("1"), level_call("0"), level_call("1234.5"), level_call("0.75")}));
    // Only lines without the level prefix are logged, monitor errors included, never as errors.
    std::set<std::string> monitor_lines;
    for (const auto& line : get_logs())
        if (line.find("[Mavu mic-monitor") != std::string::npos) monitor_lines.insert(line);
    EXPECT_EQ(monitor_lines,
              (std::set<std::string>{"[Mavu mic-monitor] mic_level:0.5", "[Mavu mic-monitor] done",
                                     "[Mavu mic-monitor stderr] device busy"}));
}

TEST_F(MicMonitor, LevelsWithoutAToolbarAreDropped) {
    // With the toolbar closed the levels have nowhere to go, yet the monitor still runs and logs
    // done.
    t.shell.close_window("toolbar");
    helper.set_script(FakeCapture::print_step("MIC_LEVEL:0.5\ndone\n") + "\nwait_term");
    ASSERT_EQ(start("mic"), json(nullptr));
    ASSERT_TRUE(wait_until([] { return log_has("[Mavu mic-monitor] done"); }));
    EXPECT_TRUE(t.shell.scripts("toolbar").empty());
}

TEST_F(MicMonitor, MonitorThatExitsByItselfIsReapedAndForgotten) {
    helper.set_script("exit 0");
    ASSERT_EQ(start("mic"), json(nullptr));
    auto pid = helper.wait_runs(1)[0].pid;
    // A helper that exits on its own clears the recorded pid without any stop call.
    ASSERT_TRUE(wait_until([&] { return !monitor_pid().has_value(); }));
    ASSERT_TRUE(wait_until([] { return log_has("[Mavu] Mic monitor stdout ended"); }));
    // Reaped: no zombie is left, and its id is no longer ours to signal.
    ASSERT_TRUE(
        wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
}

TEST_F(MicMonitor, MissingHelper) {
    // A helper path inside a missing folder makes the spawn fail with ENOENT; its strerror text
    // becomes the command's error and is logged, but not as an error.
    t.config.capture_helper_path = t.dir.path() / "no-helper" / "mavu-capture";
    const std::string enoent = std::strerror(ENOENT);
    EXPECT_EQ(start("mic"), CommandResult(std::unexpected(enoent)));
    EXPECT_TRUE(log_has("[Mavu] Failed to spawn mic monitor: " + enoent));
    EXPECT_FALSE(log_has("ERR: [Mavu] Failed to spawn mic monitor: " + enoent));
    EXPECT_FALSE(monitor_pid());
}
