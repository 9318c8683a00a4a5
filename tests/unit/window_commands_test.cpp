/*
 * Runs the window and process commands through TestApp and checks the shell calls, events, log
 * lines and child processes they leave behind. Child processes are checked with waitid and
 * WNOWAIT, so checking a child does not reap it; children the test starts are then reaped by the
 * test itself. The quit tests swap in record_exit as the exit hook before calling quit_app, so the
 * exit code is recorded and the test process keeps running.
 */
#include "session/auth_callback.h"
#include "commands/window.h"
#include "test_app.h"
#include "util/process.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Checks pred every 5 ms and returns false once the limit has passed without pred coming true;
// after the deadline it does not check pred again.
template <class Pred> bool wait_for(Pred pred, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether this process has a child that has exited but was not reaped.
bool has_zombie_child() {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so this check reaps nothing. With WNOHANG, waitid returns
    // 0 and leaves si_pid at 0 when children exist but none has exited, which is why info is
    // zeroed first.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool has_children() {
    siginfo_t info{};
    // waitid fails when the process has no children at all, so success means at least one child
    // exists, whether it is running or has exited.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A plain global because record_exit is passed as a function with no captured state; it stays -1
// until an exit is recorded.
std::atomic<int> EXIT_CODE{-1};
void record_exit(int code) {
    EXIT_CODE = code;
}

// A 30-second sleep gives a live child to signal; if spawning fails, the test is marked failed and
// -1 is returned.
pid_t start_sleeper() {
    auto child = spawn_process({"sleep", "30"});
    EXPECT_TRUE(child.has_value());
    return child ? child->pid : -1;
}

} // namespace

TEST(OpenAuthWindow, BuildsOnceThenFocusesAndRestoresTheToolbarOnClose) {
    TestApp t;
    t.shell.add_window("toolbar");
    // The first call builds the window and registers its close handler; the second call, checked
    // below, only focuses it.
    ASSERT_EQ(t.call("open_auth_window"), CommandResult(nullptr));
    const WindowSpec w = t.shell.window("auth")->spec;
    EXPECT_EQ(w.url, "https://web.test.invalid/auth/desktop");
    EXPECT_TRUE(w.remote);
    EXPECT_EQ(w.title, "Sign in to Mavu");
    EXPECT_EQ(w.inner_size, (std::pair{480.0, 680.0}));
    EXPECT_EQ(w.min_size, std::nullopt);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.center);

    ASSERT_EQ(t.call("open_auth_window"), CommandResult(nullptr));
    EXPECT_EQ(t.shell.calls(),
              (std::vector<std::string>{"build:auth", "on_close:auth", "focus:auth"}));

    t.shell.user_closes("auth");
    auto calls = t.shell.calls();
    // The first three calls came from opening the window, so only the calls made by the close
    // handler are compared.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
}

TEST(OpenAuthWindow, BuildFailureRejectsWithTheShellsTextAndStartsNoSignIn) {
    TestApp t;
    auto callback = [&](const std::string& token) {
        on_deep_link_url(t.app, json{"mavu://auth?token=" + token + "&workspaceId=ws"}.dump());
    };
    callback("mv_earlier"); // takes whatever sign-in an earlier test left pending
    // The log count is taken after the earlier sign-in was cleared, so the next assertion shows
    // that a failed build logs nothing.
    const std::size_t logged = get_logs().size();

    t.shell.fail_builds_with("window creation failed");
    EXPECT_EQ(t.call("open_auth_window"),
              CommandResult(std::unexpected(std::string("window creation failed"))));
    ASSERT_EQ(get_logs().size(), logged);

    // The failed build started no sign-in, so this callback is ignored and its token is not stored
    // in the session.
    callback("mv_forged");
    EXPECT_EQ(get_logs().back(),
              "[Mavu] Ignored an unexpected sign-in callback: no sign-in is in progress");
    EXPECT_NE(t.state.session.get().token, std::optional<std::string>("mv_forged"));
}

TEST(OpenBrowser, PassesTheUrlAsOneArgumentAndLeavesNoZombie) {
    TestApp t;
    auto out = t.tmp / "opened";
    // In the shell script $0 is the output path. It writes the argument count and the first
    // argument to a temporary file and then renames it, so wait_for never sees a half-written
    // file. The expected "1" shows the URL arrived as one argument, unchanged despite its spaces,
    // quotes and $( ).
    t.config.url_opener = {"/bin/sh", "-c",
                           "printf '%s\\n' \"$#\" \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                           out.string()};
    const std::string url = "https://x.test/a b?c='d'&e=\"$(id)\";f";
    ASSERT_EQ(t.call("open_browser", {{"url", url}}), CommandResult(nullptr));

    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(out); }));
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "1\n" + url + "\n");
    // The test never waits on the opener itself, so no children left means the command reaped it.
    EXPECT_TRUE(wait_for([] { return !has_children(); })) << "the opener was not reaped";
    EXPECT_FALSE(has_zombie_child());
}

TEST(OpenBrowser, StartFailureRejectsWithTheSystemsText) {
    TestApp t;
    t.config.url_opener = {(t.dir.path() / "no-such-opener").string()};
    EXPECT_EQ(t.call("open_browser", {{"url", "https://x.test"}}),
              CommandResult(std::unexpected(std::string("No such file or directory"))));
}

TEST(ShowToolbar, ShowsAndFocusesWhenItExists) {
    TestApp t;
    // With no toolbar window the command still succeeds and makes no shell calls.
    EXPECT_EQ(t.call("show_toolbar"), CommandResult(nullptr));
    EXPECT_TRUE(t.shell.calls().empty());
    t.shell.add_window("toolbar");
    EXPECT_EQ(t.call("show_toolbar"), CommandResult(nullptr));
    EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"show:toolbar", "focus:toolbar"}));
}

TEST(QuitApp, StopsTheMonitorClosesWindowsAndExits) {
    TestApp t;
    // Keeps quit_app from ending the test process; record_exit records the code instead.
    commands::window::set_process_exit(record_exit);
    t.shell.add_window("toolbar");
    t.shell.add_window("logs");
    pid_t monitor = start_sleeper();
    // Registers the sleeper as the mic monitor that quit_app has to stop and then forget.
    t.state.mic_monitor_pid.set(static_cast<std::uint32_t>(monitor));

    t.call("quit_app");

    auto ended = wait_exit_unreaped(monitor);
    ASSERT_TRUE(ended.has_value());
    // CLD_KILLED with SIGTERM shows the sleeper was ended by a signal, well before its 30 seconds
    // ran out.
    EXPECT_EQ(ended->si_code, CLD_KILLED);
    EXPECT_EQ(ended->si_status, SIGTERM);
    reap(monitor);
    EXPECT_EQ(t.state.mic_monitor_pid.get(), std::nullopt);
    // The logs window is closed before the toolbar, and the exit with code 0 comes last.
    EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"close:logs", "close:toolbar", "exit:0"}));
    EXPECT_EQ(EXIT_CODE, 0);
}

TEST(QuitApp, SignalsNothingWithoutAMonitor) {
    TestApp t;
    commands::window::set_process_exit(record_exit);
    pid_t bystander = start_sleeper();

    t.call("quit_app");
    EXPECT_EQ(EXIT_CODE, 0);

    siginfo_t info{};
    // With WNOHANG and WNOWAIT, si_pid stays 0 while the bystander is still running, which shows
    // quit_app signalled nothing. The bystander is then killed and reaped so it does not outlive
    // the test.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(bystander), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "a process that is not the monitor was signalled";
    ::kill(bystander, SIGKILL);
    reap(bystander);
}

TEST(NotifyToolbarRecording, EmitsRecordingStarted) {
    TestApp t;
    EXPECT_EQ(t.call("notify_toolbar_recording"), CommandResult(nullptr));
    // The recording-started event carries a JSON null payload.
    EXPECT_EQ(t.shell.emitted(),
              (std::vector<std::pair<std::string, json>>{{"recording-started", nullptr}}));
}
