// Child processes: started with an argument vector (never a shell), descriptors of the program
// closed on exec, waited for without leaving zombies.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Standard input of a child: the program's own, empty, or a pipe whose write end only the
// program holds and never writes to, so the child sees its end (EOF) once the program is gone.
enum class Stdin { Inherit, Null, Lifeline };

struct SpawnOptions {
    Stdin stdin_mode = Stdin::Inherit;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // The child starts with SIGTERM, SIGINT and SIGHUP blocked, so a stop signal that arrives
    // before it is ready to handle one waits for it. Only for children that read their stop
    // signals themselves: the mask survives exec into whatever a child starts in turn.
    bool block_stop_signals = false;
};

struct ChildProcess {
    pid_t pid = -1;
    UniqueFd stdout_fd; // read ends, when piped
    UniqueFd stderr_fd;
    UniqueFd lifeline; // write end of a Stdin::Lifeline pipe; close it once the child is gone
};

// Writes all bytes to a file descriptor; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Starts argv[0] (looked up on PATH when it has no slash). The error is the system's text.
std::expected<ChildProcess, std::string> spawn_process(const std::vector<std::string>& argv,
                                                       const SpawnOptions& options = {});

struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int wait_status = 0;
    bool timed_out = false; // killed at the time limit (or when it could no longer be watched)
    bool success() const {
        return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    }
};

// Runs to completion with an empty standard input, capturing both output streams. With a time
// limit, a child still running at it is killed (SIGKILL) and reaped.
std::expected<ProcessOutput, std::string>
run_process(const std::vector<std::string>& argv,
            std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Waits until the child has exited but leaves it unreaped, so its id cannot be reused by
// another process until reap() is called.
std::expected<siginfo_t, std::string> wait_exit_unreaped(pid_t pid);
void reap(pid_t pid);

// Debug form of a wait outcome, e.g. "ExitStatus(exit status: 0)" or "ExitStatus(signal: 15)".
std::string describe_wait(const std::expected<siginfo_t, std::string>& outcome);

// Reads a stream as lines: a line feed ends a line, a carriage return before it is dropped.
// Returns the raw bytes of each line; nothing at the end of the stream or on a read error.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next();

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

// Creates a thread that runs detached; every background body of the program starts here. An
// exception that leaves the body is logged as an error line and ends only that thread. Throws
// std::system_error with the text "failed to spawn thread: ..." when the system cannot start one.
void spawn_thread(std::function<void()> body);

// Flushes the standard streams and ends the process at once, without running static
// destructors under threads that are still running.
[[noreturn]] void exit_process(int code);
