// Loopback TCP helpers shared by the program's two small servers.
#pragma once

#include "util/process.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <sys/socket.h>

// A close-on-exec TCP listener on 127.0.0.1 at the port (0: the system chooses), with
// SO_REUSEADDR. The error is the system's text.
std::expected<UniqueFd, std::string> bind_loopback_listener(std::uint16_t port,
                                                            int backlog = SOMAXCONN);

// The port a socket is bound to.
std::expected<std::uint16_t, std::string> local_port(int socket_fd);

// Gives a connection read and write time-outs, so a silent or stalled client cannot hold a
// one-at-a-time server.
void set_io_timeouts(int socket_fd, std::chrono::milliseconds timeout);

// Sends everything unless the peer goes away; never raises SIGPIPE. False when cut short.
bool send_all(int socket_fd, std::string_view data);

// Waits for input (or its end, or an error) until the deadline: false when the time is up.
bool wait_readable(int socket_fd, std::chrono::steady_clock::time_point deadline);

// After the reply: shuts the sending side down, then reads and drops whatever the client still
// sends until it closes or `limit` has passed. Input left unread at the close would make the
// kernel answer with a reset that can discard reply bytes still on their way.
void drain_before_close(int socket_fd, std::chrono::milliseconds limit);

// Paces an accept loop. Some accept failures last (no descriptors, buffers or memory left):
// retried at once they would spin a core for as long as they last, so each one in a row waits
// a little longer, up to a short cap. A failure of one pending connection is retried at once.
class AcceptBackoff {
public:
    // After a failed accept with the error `err`: pauses when the failure may last.
    void failed(int err);
    void succeeded() { pause_ = {}; }

private:
    std::chrono::milliseconds pause_{};
};
