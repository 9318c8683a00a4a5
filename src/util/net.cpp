/*
 * Thin wrappers over sockets and poll for the loopback servers. A listener is bound and its chosen
 * port read back with local_port, and per-connection time-outs and send_all carry each reply.
 * drain_before_close uses wait_readable to discard late input within a deadline, and AcceptBackoff
 * sleeps between accept failures that may last, doubling the pause each time.
 */
#include "util/net.h"
#include "util/process.h"

#include <algorithm>
#include <asm-generic/errno.h>
#include <asm-generic/socket.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/time.h> // IWYU pragma: keep
#include <sys/types.h>
#include <thread>
#include <unistd.h>

std::expected<UniqueFd, std::string> bind_loopback_listener(std::uint16_t port, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    int on = 1;
    // SO_REUSEADDR lets a restarted server bind the same port again while old connections still
    // sit in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return fd;
}

std::expected<std::uint16_t, std::string> local_port(int socket_fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return ntohs(addr.sin_port);
}

void set_io_timeouts(int socket_fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // For example, 2500 ms becomes tv_sec 2 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int socket_fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(socket_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A partial send only advances the view; a return of zero, or any error but EINTR, ends
        // the loop as cut short.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool wait_readable(int socket_fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Rounding up means 0.4 ms left becomes 1 ms, so poll still waits; truncating it to 0
        // would spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{socket_fd, POLLIN, 0};
        // Capped at 60000 ms so a far deadline cannot overflow the int argument; a time-out of 0
        // loops back and recomputes what is left, ending false once it is past.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true; // the read that follows reports it
    }
}

void drain_before_close(int socket_fd, std::chrono::milliseconds limit) {
    ::shutdown(socket_fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char scratch[16384];
    while (wait_readable(socket_fd, deadline)) {
        // MSG_DONTWAIT because a wake-up may find nothing to read; EAGAIN then loops back to wait
        // until the deadline.
        ssize_t got = ::recv(socket_fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return;
    }
}

void AcceptBackoff::failed(int err) {
    using std::chrono::milliseconds;
    switch (err) {
    // The connection at the head of the queue failed, or a signal came: the next one may be fine.
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return;
    default:
        break;
    }
    constexpr milliseconds first{10}, cap{200};
    // Each lasting failure in a row waits 10, 20, 40, 80, 160, then 200 ms from then on;
    // succeeded() resets the pause to zero.
    pause_ = pause_ == milliseconds{} ? first : std::min(pause_ * 2, cap);
    std::this_thread::sleep_for(pause_);
}
