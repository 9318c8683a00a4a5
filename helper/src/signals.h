#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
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

// Standard input as the program's lifeline. The program starts a long run with a pipe as its
// standard input whose write end only the program holds and never writes to: the end of that
// pipe means the program is gone, however it ended. Nothing to watch when standard input is
// no pipe or socket (a terminal, /dev/null, a file).
class Lifeline {
public:
    static std::optional<Lifeline> from_stdin();

    int fd() const { return 0; }
    // Reads what is there (anything written is ignored); true at the end of the stream.
    bool ended() const;

private:
    Lifeline() = default;
};

// Besides the stop signals, something whose end ends a long run: a descriptor to watch and a
// check made whenever it is readable or hung up.
struct EndWatch {
    int fd = -1;
    std::function<bool()> ended;
    std::string why; // said on stderr when it ends the run
    bool failure = false;
};

struct StopCause {
    std::optional<int> signal;       // a stop signal arrived
    const EndWatch* ended = nullptr; // a watch ended the run
};                                   // neither: `wakeup` was notified

// Waits until a stop signal arrives, `wakeup` is notified or one of `watches` ends.
StopCause wait_for_stop(const StopSignals& signals, const Wakeup& wakeup,
                        std::span<const EndWatch> watches = {});

} // namespace mavu
