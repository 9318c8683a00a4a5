/*
 * Wraps Linux descriptors (a signalfd for the stop signals, an eventfd for wakeups, standard input
 * and caller-supplied descriptors) in owning handles, then waits on all of them at once with poll
 * to learn why a long run should end. StopSignals::install must run before any other thread is
 * started, so the blocked mask is inherited and the signals queue for the signalfd instead of
 * ending the process. wait_for_stop polls slot 0 for signals and slot 1 for the wakeup, with each
 * watch i at slot i + 2, and checks them in that order.
 */
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <span>
#include <string>
#include <sys/eventfd.h>
#include <sys/poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mavu {

// Closes the descriptor already held before taking the other's. Self-assignment is skipped,
// because release would otherwise hand back the descriptor just closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Leaves -1 behind, so neither the destructor nor a later assignment closes the descriptor now
// owned by the caller.
int UniqueFd::release() {
    return std::exchange(fd_, -1);
}

namespace {

// The single place that defines the stop signals. Blocking and the signalfd both use it, so they
// always cover the same three signals.
sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

std::expected<void, std::string> block_stop_signals() {
    // A reader that goes away must not kill us in the middle of finishing a file.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stop_signal_set();
    // pthread_sigmask returns the error number instead of setting errno, which is why strerror
    // takes err here.
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        return std::unexpected(std::string("cannot block signals: ") + std::strerror(err));
    }
    return {};
}

// Blocking must come first. A stop signal that is still unblocked runs its default action and ends
// the process instead of becoming readable on the descriptor.
std::expected<StopSignals, std::string> StopSignals::install() {
    if (auto blocked = block_stop_signals(); !blocked) {
        return std::unexpected(blocked.error());
    }
    const sigset_t set = stop_signal_set();
    // Nonblocking, so take reports nothing instead of waiting when the pending signal has already
    // been consumed.
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    return StopSignals(UniqueFd(fd));
}

std::optional<int> StopSignals::take() const {
    signalfd_siginfo info{};
    // A short read, or -1 with EAGAIN when nothing is pending, gives nullopt.
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) {
        return std::nullopt;
    }
    return static_cast<int>(info.ssi_signo);
}

std::expected<Wakeup, std::string> Wakeup::create() {
    // The counter starts at zero, so the descriptor is not readable until the first notify.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(std::string("cannot create an event descriptor: ") +
                               std::strerror(errno));
    }
    return Wakeup(UniqueFd(fd));
}

void Wakeup::notify() const {
    const std::uint64_t one = 1;
    // The result is ignored: a counter that is already nonzero keeps the descriptor readable
    // anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

std::optional<Lifeline> Lifeline::from_stdin() {
    struct stat st {};
    // Checks descriptor 0 itself. A failing fstat is treated like a terminal or a regular file.
    if (::fstat(0, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return std::nullopt;
    }
    return Lifeline();
}

bool Lifeline::ended() const {
    char discard[256];
    const ssize_t n = ::read(0, discard, sizeof discard);
    // Zero bytes means the writer closed its end. EINTR and EAGAIN count as the stream still being
    // open, and any other error as its end.
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

StopCause wait_for_stop(const StopSignals& signals, const Wakeup& wakeup,
                        std::span<const EndWatch> watches) {
    std::vector<pollfd> fds{{signals.fd(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    for (const EndWatch& watch : watches) {
        fds.push_back({watch.fd, POLLIN, 0});
    }
    while (true) {
        // Waits with no timeout. Other poll errors give an empty StopCause, the same result as a
        // wakeup.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        // The signal is checked before the wakeup, so a signal wins when both are ready. If take
        // finds nothing, the loop goes on to the other descriptors.
        if (fds[0].revents & POLLIN) {
            if (const auto signo = signals.take()) {
                return {signo, nullptr};
            }
        }
        // The eventfd is never read here; leaving the loop is the only response to it.
        if (fds[1].revents & POLLIN) {
            return {};
        }
        for (std::size_t i = 0; i < watches.size(); ++i) {
            // Each check reads what made its descriptor ready, so a ready descriptor that does
            // not end the run does not wake the loop again for the same reason.
            const short events = fds[i + 2].revents;
            if (events == 0) {
                continue;
            }
            // POLLNVAL means the descriptor is not open. Setting the entry to -1 makes poll skip
            // it from then on, instead of returning at once forever.
            if (events & POLLNVAL) {
                fds[i + 2].fd = -1;
                continue;
            }
            if (watches[i].ended()) {
                // Points into the caller's span, so it stays valid only as long as that storage
                // does.
                return {std::nullopt, &watches[i]};
            }
        }
    }
}

} // namespace mavu
