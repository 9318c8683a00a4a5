#pragma once

#include <expected>
#include <optional>
#include <string>

namespace mavu {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and ignores SIGPIPE. The mask and any
// signal that arrives while blocked survive an exec.
std::expected<void, std::string> block_stop_signals();

// Stop requests for the long-running modes. SIGTERM, SIGINT and SIGHUP are blocked in the
// calling thread, so every thread started afterwards inherits the mask, and they are read
// from a signalfd in the main loop instead of running a handler. A signal that arrives while
// the work is finishing stays pending and is never acted on.
class StopSignals {
public:
    static std::expected<StopSignals, std::string> install();

    int fd() const { return fd_.get(); }
    // Consumes one pending signal, if any; returns its number.
    std::optional<int> take() const;

private:
    explicit StopSignals(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Lets worker threads wake the main loop (a pipeline that failed on its own).
class Wakeup {
public:
    static std::expected<Wakeup, std::string> create();

    int fd() const { return fd_.get(); }
    void notify() const;

private:
    explicit Wakeup(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Waits until a stop signal arrives or `wakeup` is notified. Returns the signal number, or
// nothing when woken.
std::optional<int> wait_for_stop(const StopSignals& signals, const Wakeup& wakeup);

} // namespace mavu
