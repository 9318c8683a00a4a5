/*
 * Starts children with posix_spawnp, with standard input taken from the program, /dev/null or a
 * lifeline pipe, and optionally piped output; the caller gets a ChildProcess holding the pid and
 * the parent's pipe ends. run_process builds on spawn_process, draining both pipes with poll under
 * an optional deadline and then reaping. wait_exit_unreaped and reap split waiting into two calls
 * so the pid stays reserved between them, and describe_wait formats that outcome. LineReader
 * buffers a descriptor into lines, and spawn_thread and exit_process cover threads and shutdown.
 */
#include "util/process.h"

#include "util/guarded.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <fmt/core.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <sys/poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

// Closes the descriptor already held before taking the new one; reset() with no argument just
// closes it and leaves -1.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// A short write removes the bytes written and loops, so a pipe that accepts 6 of 10 bytes gets the
// other 4 in a second call; EINTR retries without losing data.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// Holds the attributes and file actions so both are destroyed on every return from spawn_process,
// including the early returns after a failed pipe.
struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttr() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
};

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
    int fds[2];
    // Both ends are made close-on-exec in the same call, so a child spawned from another thread in
    // the meantime cannot inherit them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace

std::expected<ChildProcess, std::string> spawn_process(const std::vector<std::string>& argv,
                                                       const SpawnOptions& options) {
    if (argv.empty()) return std::unexpected(std::string("no program given"));
    SpawnAttr sa;

    // The child starts with default signal handling and nothing blocked, whatever this
    // process ignores (SIGPIPE) or blocks; the stop signals blocked only when asked.
    sigset_t all, mask;
    sigfillset(&all);
    sigemptyset(&mask);
    if (options.block_stop_signals) {
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGHUP);
    }
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setsigmask(&sa.attr, &mask);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Both pipe ends are close-on-exec: the dup2 below gives the child its read end as fd 0,
    // and no other child ever inherits the write end, which would keep the pipe open.
    UniqueFd lifeline_read, lifeline_write;
    if (options.stdin_mode == Stdin::Null) {
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    } else if (options.stdin_mode == Stdin::Lifeline) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        lifeline_read = std::move(p->first);
        lifeline_write = std::move(p->second);
        // dup2 gives the child a copy at fd 0 that survives exec; the parent's lifeline_read is a
        // local that closes when this function returns.
        posix_spawn_file_actions_adddup2(&sa.actions, lifeline_read.get(), 0);
    }

    UniqueFd out_read, out_write, err_read, err_write;
    if (options.pipe_stdout) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        out_read = std::move(p->first);
        out_write = std::move(p->second);
        // The parent keeps only the read end; out_write closes at return, so the parent reads EOF
        // once every holder of the write end has closed it.
        posix_spawn_file_actions_adddup2(&sa.actions, out_write.get(), 1);
    }
    if (options.pipe_stderr) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        err_read = std::move(p->first);
        err_write = std::move(p->second);
        posix_spawn_file_actions_adddup2(&sa.actions, err_write.get(), 2);
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &sa.actions, &sa.attr, args.data(), environ);
    // posix_spawnp returns its error number instead of setting errno, so rc is what becomes the
    // text.
    if (rc != 0) return std::unexpected(errno_text(rc));

    ChildProcess child;
    child.pid = pid;
    child.stdout_fd = std::move(out_read);
    child.stderr_fd = std::move(err_read);
    child.lifeline = std::move(lifeline_write);
    return child;
}

std::expected<ProcessOutput, std::string>
run_process(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit) {
    auto child =
        spawn_process(argv, {.stdin_mode = Stdin::Null, .pipe_stdout = true, .pipe_stderr = true});
    if (!child) return std::unexpected(child.error());

    ProcessOutput result;
    // Without a limit the deadline is never read and wait_ms stays -1, so poll blocks until a
    // stream is ready.
    const auto deadline =
        std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    // Both streams are drained together so a child that fills one pipe never stalls.
    pollfd fds[2] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        int wait_ms = -1;
        if (limit) {
            // Rounded up so that 0.3 ms left waits 1 ms instead of truncating to 0 and counting as
            // timed out.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (::poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            // It cannot be watched: with a limit, it is not waited for blindly.
            result.timed_out = limit.has_value();
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished stream has fd -1, which poll also skips; a hangup shows in revents and
            // then makes read return 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only a timed-out child is killed; otherwise waitpid blocks until the child exits on its own.
    if (result.timed_out) ::kill(child->pid, SIGKILL);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    result.wait_status = status;
    return result;
}

std::expected<siginfo_t, std::string> wait_exit_unreaped(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie so its pid is not reused before reap.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    return info;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string describe_wait(const std::expected<siginfo_t, std::string>& outcome) {
    if (!outcome) return fmt::format("Err({})", outcome.error());
    const siginfo_t& info = *outcome;
    // si_status is the exit code for CLD_EXITED and the signal number otherwise, so a child ended
    // by SIGTERM gives "Ok(ExitStatus(signal: 15))".
    if (info.si_code == CLD_EXITED)
        return fmt::format("Ok(ExitStatus(exit status: {}))", info.si_status);
    return fmt::format("Ok(ExitStatus(signal: {}{}))", info.si_status,
                       info.si_code == CLD_DUMPED ? ", core dumped" : "");
}

std::optional<std::string> LineReader::next() {
    while (true) {
        // scanned_ marks how far the buffer was already searched, so each pass only scans newly
        // appended bytes.
        std::size_t nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        scanned_ = buffer_.size();
        if (eof_) {
            // At EOF a last line without a line feed is still returned once; the call after that
            // returns nothing.
            if (buffer_.empty()) return std::nullopt;
            std::string line = std::move(buffer_);
            buffer_.clear();
            scanned_ = 0;
            return line;
        }
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            buffer_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            eof_ = true;
        } else if (errno != EINTR) {
            // A read error returns nothing even when bytes are buffered; they stay in buffer_.
            return std::nullopt;
        }
    }
}

void spawn_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)]() noexcept {
            catch_at_boundary(body, [](std::string_view words) noexcept {
                log_escape("a background task", words);
            });
        }).detach();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "failed to spawn thread");
    }
}

void exit_process(int code) {
    // _exit skips the C library's flushing at exit, so buffered output is written here first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
