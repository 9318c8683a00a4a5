// Child processes: the signal mask they start with and the lifeline pipe.
#include "fake_capture.h"
#include "util/process.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

// The child's blocked signals, from /proc.
unsigned long long blocked_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
    return ~0ull;
}

unsigned long long bit(int signo) {
    return 1ull << (signo - 1);
}

// Kills and reaps a child at the end of a test.
struct Reaped {
    pid_t pid; // -1 once reaped by the test
    ~Reaped() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

} // namespace

// Only a child that reads its stop signals itself starts with them blocked: any other child
// passes its mask on through exec to whatever it starts.
TEST(SpawnProcess, StopSignalsAreBlockedOnlyWhenAsked) {
    const unsigned long long stop_signals = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
    for (bool block : {false, true}) {
        SCOPED_TRACE(block);
        auto child = spawn_process({"sleep", "30"}, {.block_stop_signals = block});
        ASSERT_TRUE(child) << child.error();
        Reaped reaped{child->pid};
        // The mask is set before exec; /proc shows it once the child runs.
        unsigned long long mask = 0;
        ASSERT_TRUE(wait_until([&] {
            std::ifstream comm("/proc/" + std::to_string(child->pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            mask = blocked_signals(child->pid);
            return name == "sleep";
        }));
        EXPECT_EQ(mask, block ? stop_signals : 0ull);
    }
}

// The lifeline's write end stays with this process alone: a child started later does not
// inherit it, so the pipe ends as soon as this process lets go of it (or dies).
TEST(SpawnProcess, LifelineEndsWhenTheProgramLetsGo) {
    auto reader = spawn_process({"cat"}, {.stdin_mode = Stdin::Lifeline});
    ASSERT_TRUE(reader) << reader.error();
    Reaped reaped_reader{reader->pid};
    ASSERT_TRUE(reader->lifeline);
    auto other = spawn_process({"sleep", "30"});
    ASSERT_TRUE(other) << other.error();
    Reaped reaped_other{other->pid};

    int status = -1;
    EXPECT_EQ(::waitpid(reader->pid, &status, WNOHANG), 0) << "the pipe is still held";
    reader->lifeline.reset();
    ASSERT_TRUE(
        wait_until([&] { return ::waitpid(reader->pid, &status, WNOHANG) == reader->pid; }));
    reaped_reader.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
