// Start-up and restart as the user meets them, each on a desktop of its own where the program
// is the only instance: the real program with a wrong command line, and the shell harness
// restarting into a program that cannot be started.
#include "shell_harness.h"
#include "test_app.h"
#include "util/process.h"
#include "util/text.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

struct Ended {
    std::string out, err;
    int status = -1; // exit status; -1 when it had to be killed
    std::chrono::milliseconds took{};
};

// Runs a child with a time limit, gathering its output as it comes.
Ended run_for(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto child =
        spawn_process(argv, {.stdin_mode = Stdin::Null, .pipe_stdout = true, .pipe_stderr = true});
    if (!child) throw std::runtime_error(child.error());
    Ended ended;
    pollfd fds[2] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&ended.out, &ended.err};
    int open = 2;
    bool late = false;
    while (open > 0 && !late) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            start + limit - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) == 0) {
            late = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (late) ::kill(child->pid, SIGKILL);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!late && WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    return ended;
}

void write_executable(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

} // namespace

// Never a process left running without a window: a wrong command line ends the only
// instance at once with its message.
TEST(Startup, AWrongCommandLineEndsTheProgramAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // exact
        std::string out; // a part of it
    };
    const std::vector<Case> cases = {
        {{"--bogus-option"}, 1, "Unknown option --bogus-option\n", ""},
        {{"mavu://auth?token=mv_x", "-x"}, 1, "Unknown option -x\n", ""},
        {{"--help"}, 0, "", "Usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{MAVU_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Within a second: a busy test machine may slow one start down (loading the libraries
        // is most of it), so the best of three counts. A program that stays is killed each time.
        std::chrono::milliseconds best = std::chrono::hours(1);
        for (int attempt = 0; attempt < 3 && best >= std::chrono::seconds(1); ++attempt) {
            Ended ended = run_for(argv, std::chrono::seconds(5));
            EXPECT_EQ(ended.status, c.status) << ended.err;
            EXPECT_EQ(ended.err, c.err);
            EXPECT_THAT(ended.out, HasSubstr(c.out));
            best = std::min(best, ended.took);
        }
        EXPECT_LT(best, std::chrono::seconds(1));
    }
}

// "Restart to Update" into a program that cannot be started: the running instance stays the
// one that later starts find (a link opened afterwards reaches it) and logs why.
TEST(Startup, ARestartThatCannotStartKeepsTheRunningInstance) {
    struct Case {
        const char* name;
        std::string replacement; // the file that takes the program's place
        std::string log;         // a part of the error line
    };
    const std::vector<Case> cases = {
        {"not a program", "not a program\n", "cannot be started: Exec format error"},
        // Passes the trial start, and is no program by the time it is started for real.
        {"gone after the trial",
         "#!/bin/sh\nprintf 'not a program\\n' > \"$0.next\"\nchmod 755 \"$0.next\"\n"
         "mv \"$0.next\" \"$0\"\nexit 0\n",
         "[Mavu] restart failed: Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir scratch;
        const fs::path dir = scratch.path();
        const fs::path program = dir / "mavu-recorder";
        fs::copy_file(MAVU_SHELL_HARNESS, program);
        write_executable(dir / "replacement", c.replacement);

        ::setenv("MAVU_HARNESS_RESTARTS", "1", 1);
        ::setenv("MAVU_HARNESS_REPLACE_WITH", (dir / "replacement").c_str(), 1);
        auto first =
            spawn_process({program.string()},
                          {.stdin_mode = Stdin::Null, .pipe_stdout = true, .pipe_stderr = true});
        ::unsetenv("MAVU_HARNESS_RESTARTS");
        ::unsetenv("MAVU_HARNESS_REPLACE_WITH");
        ASSERT_TRUE(first.has_value()) << first.error();

        LineReader lines(first->stdout_fd.get());
        std::vector<std::string> heard;
        while (auto line = lines.next()) {
            heard.push_back(*line);
            if (*line == "restart failed") break;
        }
        ASSERT_EQ(heard.size(), 3u) << testing::PrintToString(heard);
        EXPECT_THAT(heard[0], testing::StartsWith("ready "));
        EXPECT_EQ(heard[2], "restart failed");

        // A later start hands its link to the instance that runs on.
        const std::string link = "mavu://auth?token=mv_after";
        auto second = run_process({MAVU_SHELL_HARNESS, link});
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_TRUE(second->success()) << second->stderr_bytes;
        EXPECT_EQ(second->stdout_bytes, ""); // it did not become the running instance
        auto deep_link = lines.next();
        ASSERT_TRUE(deep_link.has_value());
        EXPECT_EQ(*deep_link, "deep-link " + json::array({link}).dump());

        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(first->stderr_fd.get(), buf, sizeof buf)) > 0;)
            err.append(buf, std::size_t(n));
        int status = 0;
        ::waitpid(first->pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
        EXPECT_THAT(err, HasSubstr(c.log));
        EXPECT_THAT(err, testing::Not(HasSubstr("could not be taken back")));
    }
}
