#include "studio/file_server.h"

#include "state.h"
#include "util/guarded.h"
#include "util/held_file.h"
#include "util/net.h"
#include "util/process.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace {

// The whole request is what one read of at most this many bytes returns.
constexpr std::size_t REQUEST_LIMIT = 8192;
// A player opens several connections at once when it seeks; they wait here while one is served.
constexpr int LISTEN_BACKLOG = 128;
// Bytes handed to one sendfile call, so a slow reader never pins a large transfer in one call.
constexpr std::size_t SEND_CHUNK = 1 << 20;
// How long, at most, a connection is drained after its reply before it is closed.
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};

constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr std::string_view SERVER_ERROR = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

// Sends `count` bytes of the file from `start`, in bounded chunks, straight from the page cache.
void send_file_range(int sock, int file, std::uint64_t start, std::uint64_t count) {
    off_t offset = static_cast<off_t>(start);
    while (count > 0) {
        std::size_t chunk = count < SEND_CHUNK ? static_cast<std::size_t>(count) : SEND_CHUNK;
        ssize_t n = ::sendfile(sock, file, &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        // An error, a time-out, or a file that shrank since it was sized: the reply ends here.
        if (n <= 0) return;
        count -= static_cast<std::uint64_t>(n);
    }
}

// An unsigned 64-bit decimal: digits only after one optional "+", no blanks, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The range text of the first line that begins with "range:" in any letter case, when it has
// an "=": after the first "=", up to the next one, trimmed. The unit is not examined.
std::optional<std::string> find_range_text(const std::string& request) {
    for (const std::string& line : split_lines(request)) {
        if (line.size() < 6) continue;
        std::string head = line.substr(0, 6);
        for (char& c : head)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (head != "range:") continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        std::string_view rest = std::string_view(line).substr(eq + 1);
        rest = rest.substr(0, rest.find('='));
        return std::string(trim(rest));
    }
    return std::nullopt;
}

struct Selection {
    bool partial = false; // a range line was honoured
    bool satisfiable = true;
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive; meaningless for an empty whole file
};

Selection select_bytes(const std::string& request, std::uint64_t size) {
    Selection sel;
    sel.end = size == 0 ? 0 : size - 1;
    auto range = find_range_text(request);
    if (!range) return sel;
    sel.partial = true;
    if (size == 0) {
        sel.satisfiable = false;
        return sel;
    }
    auto pieces = split_n(*range, '-');
    auto start = parse_u64(pieces[0]);
    auto end = pieces.size() > 1 ? parse_u64(pieces[1]) : std::nullopt;
    if (pieces[0].empty() && end) {
        // Suffix form: the last N bytes.
        sel.start = *end >= size ? 0 : size - *end;
        sel.end = size - 1;
    } else {
        sel.start = start.value_or(0);
        sel.end = end.value_or(size - 1);
    }
    if (sel.end >= size) sel.end = size - 1;
    sel.satisfiable = sel.start < size && sel.start <= sel.end;
    return sel;
}

std::string_view content_type_of(std::string_view path) {
    return std::filesystem::path(path).extension() == ".mp4" ? "video/mp4"
                                                             : "application/octet-stream";
}

// Answers the request that one read returns.
void answer(int sock, const std::string& request) {

    std::string_view request_line = std::string_view(request).substr(0, request.find('\n'));
    if (request_line.ends_with('\r')) request_line.remove_suffix(1);
    auto tokens = split_whitespace(request_line);
    if (tokens.size() < 2 || tokens[0] != "GET") return (void)send_all(sock, BAD_REQUEST);

    std::string_view key = tokens[1];
    while (key.starts_with('/'))
        key.remove_prefix(1);
    std::optional<LocalFile> entry;
    {
        auto files = state::SERVED_FILES.lock();
        if (auto it = files->find(std::string(key)); it != files->end()) entry = it->second;
    }
    if (!entry) return (void)send_all(sock, NOT_FOUND);

    // A path is read afresh for every request: the file may have changed or come back since.
    // Opening never waits: a path that has become a FIFO would otherwise block until a writer
    // came. A held file is read from its own descriptor, at explicit offsets only, so readers
    // elsewhere (an upload) never move under each other.
    UniqueFd opened;
    int file = -1;
    std::string_view name;
    if (const auto* path = std::get_if<std::string>(&*entry)) {
        opened = UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        file = opened.get();
        name = *path;
    } else if (const SharedFile& held = std::get<SharedFile>(*entry)) {
        file = held->fd.get();
        name = held->path;
    }
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode))
        return (void)send_all(sock, SERVER_ERROR);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    Selection sel = select_bytes(request, size);
    if (!sel.satisfiable)
        return (void)send_all(sock, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\n"
                                                "Content-Range: bytes */{}\r\n"
                                                "Content-Length: 0\r\n"
                                                "Access-Control-Allow-Origin: *\r\n"
                                                "Connection: close\r\n\r\n",
                                                size));
    std::uint64_t length = size == 0 ? 0 : sel.end - sel.start + 1;
    std::string head =
        fmt::format("HTTP/1.1 {}\r\n"
                    "Content-Type: {}\r\n"
                    "Content-Length: {}\r\n"
                    "Accept-Ranges: bytes\r\n"
                    "Access-Control-Allow-Origin: *\r\n",
                    sel.partial ? "206 Partial Content" : "200 OK", content_type_of(name), length);
    if (sel.partial)
        head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", sel.start, sel.end, size);
    head += "Connection: close\r\n\r\n";
    send_all(sock, head);
    send_file_range(sock, file, sel.start, length);
}

// Answered connections on their way out. Whatever a client sent beyond the one read (the rest
// of a long head, a body, a second request) must not be left unread at the close: the kernel
// would answer it with a reset that discards reply bytes still on their way. So an answered
// connection has its sending side shut down and stays here, its input read and dropped, until
// the client closes it or its time is up. Draining goes on while the next connection is served.
class Lingering {
public:
    void add(UniqueFd sock, std::chrono::milliseconds limit) {
        ::shutdown(sock.get(), SHUT_WR);
        // Past the cap the oldest goes: a flood of connections cannot hold descriptors.
        if (conns_.size() >= MAX_LINGERING) conns_.erase(conns_.begin());
        conns_.push_back({std::move(sock), Clock::now() + limit});
    }

    // Poll entries for the connections, each asking for input.
    void poll_entries(std::vector<pollfd>& entries) const {
        for (const auto& c : conns_)
            entries.push_back({c.sock.get(), POLLIN, 0});
    }

    // Milliseconds until the next one is due to close; -1 with none.
    int next_due() const {
        if (conns_.empty()) return -1;
        auto due = std::min_element(conns_.begin(), conns_.end(), [](auto& a, auto& b) {
                       return a.deadline < b.deadline;
                   })->deadline;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    }

    // After a poll over `entries` (the connections' entries start at `first`): drops what has
    // arrived, and closes the connections whose client is done or whose time is up.
    void service(const std::vector<pollfd>& entries, std::size_t first) {
        const auto now = Clock::now();
        std::vector<Conn> kept;
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            bool ready = entries[first + i].revents != 0;
            if ((!ready || discard_input(conns_[i].sock.get())) && now < conns_[i].deadline)
                kept.push_back(std::move(conns_[i]));
        }
        conns_ = std::move(kept);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MAX_LINGERING = 64;
    struct Conn {
        UniqueFd sock;
        Clock::time_point deadline;
    };

    // Reads and drops what is there (a bounded amount a turn, so that a client that keeps
    // sending cannot hold the loop); false once the client has closed or the connection failed.
    static bool discard_input(int sock) {
        char scratch[16384];
        for (int round = 0; round < 64; ++round) {
            ssize_t got = ::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }

    std::vector<Conn> conns_;
};

// Serves one connection; true when the client sent anything (a client that stayed silent until
// the time-out has nothing left to drain).
bool serve_connection(int sock) {
    char buffer[REQUEST_LIMIT] = {};
    ssize_t got = ::read(sock, buffer, sizeof buffer);
    // A failed or timed-out read counts as an empty request.
    answer(sock, utf8_lossy(std::string_view(buffer, got > 0 ? std::size_t(got) : 0)));
    return got > 0;
}

} // namespace

std::expected<std::string, std::string> serve_local_file(LocalFile file) {
    std::optional<std::uint16_t> port = state::FILE_SERVER_PORT.get();
    if (!port) return std::unexpected(std::string("File server not running"));
    std::string key = new_uuid_v4();
    state::SERVED_FILES.lock()->emplace(key, std::move(file));
    return fmt::format("http://127.0.0.1:{}/{}", *port, key);
}

std::expected<std::pair<UniqueFd, std::uint16_t>, std::string> bind_file_server_listener() {
    auto listener = bind_loopback_listener(0, LISTEN_BACKLOG);
    if (!listener) return std::unexpected(listener.error());
    auto port = local_port(listener->get());
    if (!port) return std::unexpected(port.error());
    return std::pair{std::move(*listener), *port};
}

void run_file_server(UniqueFd listener, std::chrono::milliseconds io_timeout) {
    // sendfile to a socket the client has closed raises SIGPIPE in this thread; blocked here,
    // it only turns into EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const timespec no_wait{};
    AcceptBackoff backoff;
    Lingering lingering;
    const auto drain_limit = std::min(io_timeout, DRAIN_LIMIT);
    // Accepts wait in poll, beside the draining connections; the accepted ones are blocking.
    ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    std::vector<pollfd> entries;

    while (true) {
        entries.assign(1, pollfd{listener.get(), POLLIN, 0});
        lingering.poll_entries(entries);
        // A failed poll (a signal) reports nothing and only closes what is due.
        ::poll(entries.data(), entries.size(), lingering.next_due());
        lingering.service(entries, 1);
        if (entries[0].revents == 0) continue;

        UniqueFd sock(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!sock) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) backoff.failed(errno);
            continue;
        }
        backoff.succeeded();
        set_io_timeouts(sock.get(), io_timeout);
        // A connection that fails is closed; the server goes on with the next.
        const bool sent = catch_at_boundary([&] { return serve_connection(sock.get()); },
                                            [](std::string_view words) noexcept {
                                                log_escape("a file server connection", words);
                                                return false;
                                            });
        if (sent) lingering.add(std::move(sock), drain_limit);
        // Drop a SIGPIPE left pending by this connection.
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
        }
    }
}
