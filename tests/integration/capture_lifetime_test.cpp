// The capture helper's life on a private X server: it ends with the program that started it,
// with the X server, and on a SIGTERM however early, always with a finished file or a clear
// word on why there is none; never killed by a signal, never left running.
#include "util/process.h"
#include "xvfb_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: these machines are loaded.
constexpr auto DEADLINE = 60s;

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = DEADLINE) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Collects the lines of a child's output streams as they come.
class Output {
public:
    void follow(UniqueFd fd) {
        threads_.emplace_back([this, fd = std::make_shared<UniqueFd>(std::move(fd))] {
            LineReader reader(fd->get());
            while (auto line = reader.next()) {
                std::lock_guard guard(mutex_);
                lines_.push_back(*line);
            }
        });
    }
    // Waits until every stream has ended (all its writers are gone).
    void join() {
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    ~Output() { join(); }

    std::vector<std::string> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    bool has(const std::string& text) {
        auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string text() {
        std::string out;
        for (const auto& l : lines())
            out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread> threads_;
};

// Waits for a child (or an orphan this process took over) to end; its wait status.
std::optional<int> wait_exit(pid_t pid) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return status;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

class CaptureLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        // Orphaned helpers come to this process, which can then see how they ended.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char pattern[] = "/tmp/mavu-lifetime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        video = folder / "recording.mp4";
    }
    void TearDown() override {
        if (!folder.empty()) fs::remove_all(folder);
    }

    std::vector<std::string> helper_command() const {
        return {MAVU_CAPTURE, "--output", video.string(),     "--fps", "30", "--mode",
                "screen",     "--no-mic", "--no-system-audio"};
    }

    // Starts the helper as the program does; its output goes to a fresh `output`.
    pid_t start_helper() {
        auto child = spawn_process(helper_command(), {.stdin_mode = Stdin::Lifeline,
                                                      .pipe_stdout = true,
                                                      .pipe_stderr = true,
                                                      .block_stop_signals = true});
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (!child) return -1;
        output = std::make_unique<Output>();
        output->follow(std::move(child->stdout_fd));
        output->follow(std::move(child->stderr_fd));
        lifeline = std::move(child->lifeline);
        return child->pid;
    }

    bool playable(const fs::path& file) {
        auto info = run_process({MEDIAPROBE, "info", file.string()});
        auto pixel = run_process({MEDIAPROBE, "pixel", file.string(), "0", "0", "0"});
        return info && info->success() &&
               info->stdout_bytes.find("video_codec=h264") != std::string::npos && pixel &&
               pixel->success();
    }

    // Nothing but the finished recording, if any, is left in the folder.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != video) names.push_back(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<XvfbServer> xvfb;
    fs::path folder;
    fs::path video;
    std::unique_ptr<Output> output = std::make_unique<Output>();
    UniqueFd lifeline;
};

} // namespace

// The program is killed outright: the helper sees its lifeline end, finishes the file at its
// path as at a stop and exits.
TEST_F(CaptureLifetime, ProgramKilledHelperFinishesTheFileAndExits) {
    std::vector<std::string> argv{MAVU_CAPTURE_LAUNCHER};
    for (const auto& a : helper_command())
        argv.push_back(a);
    auto launcher = spawn_process(argv, {.pipe_stdout = true, .pipe_stderr = true});
    ASSERT_TRUE(launcher) << launcher.error();
    output->follow(std::move(launcher->stdout_fd));
    output->follow(std::move(launcher->stderr_fd));
    ASSERT_TRUE(wait_until([&] { return output->has("FIRST_FRAME"); })) << output->text();
    const pid_t helper = std::stoi(output->lines().front());

    ::kill(launcher->pid, SIGKILL);
    ASSERT_TRUE(wait_exit(launcher->pid));
    auto status = wait_exit(helper);
    ASSERT_TRUE(status) << "the helper still runs after its program was killed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status);
    output->join();
    EXPECT_TRUE(output->has("the program that started the recording is gone")) << output->text();
    EXPECT_TRUE(output->has("Saved " + video.string())) << output->text();
    EXPECT_TRUE(playable(video));
    EXPECT_TRUE(leftovers().empty());
}

// The X server goes away (the session ends): the helper ends on its own with a word on stderr,
// its file finished when it had frames; never killed by a signal, never left spinning.
TEST_F(CaptureLifetime, XServerKilledHelperEndsCleanly) {
    // The server goes once the helper is connected to it: a helper that only connects later
    // could meet another server that took the display's number meanwhile.
    struct Case {
        const char* name;
        const char* line; // the helper's line after which the server goes
    };
    const Case cases[] = {
        {"after the first frame", "FIRST_FRAME"},
        {"while the recording is set up", "Recording "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!xvfb) xvfb = XvfbServer::start();
        ASSERT_TRUE(xvfb);
        fs::remove(video);
        const pid_t helper = start_helper();
        ASSERT_GT(helper, 0);
        ASSERT_TRUE(wait_until([&] { return output->has(c.line); })) << output->text();
        ::kill(xvfb->pid(), SIGKILL);

        auto status = wait_exit(helper);
        ASSERT_TRUE(status) << "the helper still runs without its X server";
        EXPECT_TRUE(WIFEXITED(*status)) << describe(*status);
        output->join();
        // Set up but not yet recording, the helper may still have had its first frame: what
        // counts is whether it had one.
        if (output->has("FIRST_FRAME")) {
            EXPECT_TRUE(output->has("the X display went away")) << output->text();
            EXPECT_TRUE(playable(video));
        } else {
            // It says why there is no recording, wherever it was.
            EXPECT_NE(WEXITSTATUS(*status), 0);
            EXPECT_FALSE(fs::exists(video));
            EXPECT_TRUE(output->has("the X display went away") || output->has("cannot reach the X display") ||
                        output->has("no frame was captured"))
                << output->text();
        }
        EXPECT_TRUE(leftovers().empty());
        lifeline.reset();
        xvfb.reset();
    }
}

// A SIGTERM at any moment after the spawn is a stop: the program spawns the helper with the
// stop signals held, so none reaches it before it can finish a file.
TEST_F(CaptureLifetime, EarlySigtermIsAlwaysACleanStop) {
    for (int delay_ms : {0, 1, 2, 5, 10}) {
        SCOPED_TRACE(delay_ms);
        fs::remove(video);
        const pid_t helper = start_helper();
        ASSERT_GT(helper, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(helper, SIGTERM);

        auto status = wait_exit(helper);
        ASSERT_TRUE(status) << "the helper did not stop";
        ASSERT_TRUE(WIFEXITED(*status)) << describe(*status);
        output->join();
        if (WEXITSTATUS(*status) == 0) {
            EXPECT_TRUE(playable(video)) << output->text();
        } else {
            EXPECT_TRUE(output->has("no frame was captured")) << output->text();
        }
        EXPECT_TRUE(leftovers().empty());
        lifeline.reset();
    }
}
