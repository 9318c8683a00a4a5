/*
 * Opens loopback TCP connections for tests and reads them until they close.
 */
#include "loopback_client.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

UniqueFd connect_to(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the socket out of child processes. A failed socket() surfaces as a failed
    // connect.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Stops on end of stream or on any read error, returning what arrived.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}
