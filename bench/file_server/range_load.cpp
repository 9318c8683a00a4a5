// Load for a range-serving HTTP server on loopback: GET requests for random ranges of one file,
// one connection per request (as the local file server answers them), from C clients at once.
// Every reply must be a 206 that carries exactly the asked bytes; a reply cut short counts as
// failed. Prints one line: requests per second, MiB per second, failed requests, and the
// server processes' peak memory so far (VmHWM, KiB).
//
//   mavu_bench_range_load PORT PATH FILE_SIZE REQUESTS CONCURRENCY RANGE_BYTES SHAPE GAP_US
//                         SERVER_PID...
//
// Request shapes, as browsers and media players send them:
//   plain       a short head in one write;
//   long-head   a head of about 20,000 bytes (range first, then long headers), in one write;
//   split-head  the request line and the range in one write, the rest of the head GAP_US
//               microseconds later in a second one.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/core.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class Shape { Plain, LongHead, SplitHead };

struct Target {
    std::uint16_t port;
    std::string path;
    std::uint64_t file_size;
    std::uint64_t range;
    Shape shape;
    std::chrono::microseconds gap;
};

long vm_hwm_kib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

// Headers of about 4,000 bytes each: longer than one read of a small server, each line still
// within what a stock nginx takes.
std::string long_headers() {
    std::string out;
    for (int i = 0; i < 5; ++i)
        out += fmt::format("X-Pad-{}: {}\r\n", i, std::string(4000, 'p'));
    return out;
}

// The request in the pieces it is sent in.
std::vector<std::string> request_pieces(const Target& t, std::uint64_t start) {
    std::string first = fmt::format("GET {} HTTP/1.1\r\nRange: bytes={}-{}\r\n", t.path, start,
                                    start + t.range - 1);
    std::string rest = "Host: 127.0.0.1\r\nUser-Agent: mavu-bench\r\nConnection: close\r\n\r\n";
    switch (t.shape) {
    case Shape::Plain:
        return {first + rest};
    case Shape::LongHead:
        return {first + long_headers() + rest};
    case Shape::SplitHead:
        return {first, rest};
    }
    return {};
}

bool send_whole(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One request; true when the reply was a 206 with exactly the asked bytes.
bool fetch_range(const Target& t, std::uint64_t start, std::vector<char>& buf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // pieces leave as written
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(t.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bool sent = true;
        auto pieces = request_pieces(t, start);
        for (std::size_t i = 0; sent && i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(t.gap);
            sent = send_whole(fd, pieces[i]);
        }
        std::uint64_t total = 0;
        std::string head;
        bool in_head = true;
        while (true) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            if (in_head) {
                head.append(buf.data(), static_cast<std::size_t>(n));
                auto end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                in_head = false;
                total = head.size() - (end + 4);
                head.resize(end);
            } else {
                total += static_cast<std::uint64_t>(n);
            }
        }
        ok = sent && !in_head && head.starts_with("HTTP/1.1 206") && total == t.range;
    }
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 10) {
        fmt::print(stderr, "usage: mavu_bench_range_load PORT PATH FILE_SIZE REQUESTS "
                           "CONCURRENCY RANGE_BYTES SHAPE GAP_US SERVER_PID...\n");
        return 2;
    }
    std::string_view shape = argv[7];
    Target target{static_cast<std::uint16_t>(std::atoi(argv[1])),
                  argv[2],
                  std::strtoull(argv[3], nullptr, 10),
                  std::strtoull(argv[6], nullptr, 10),
                  shape == "long-head"    ? Shape::LongHead
                  : shape == "split-head" ? Shape::SplitHead
                                          : Shape::Plain,
                  std::chrono::microseconds(std::atol(argv[8]))};
    const long requests = std::atol(argv[4]);
    const int concurrency = std::atoi(argv[5]);

    std::atomic<long> next{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrency; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937_64 rng(0x5eed + static_cast<unsigned>(c));
            std::uniform_int_distribution<std::uint64_t> pick(0, target.file_size - target.range);
            std::vector<char> buf(256 * 1024);
            while (next.fetch_add(1) < requests)
                if (!fetch_range(target, pick(rng), buf)) failed.fetch_add(1);
        });
    }
    for (auto& t : clients)
        t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long peak = 0;
    for (int i = 9; i < argc; ++i)
        peak += vm_hwm_kib(argv[i]);
    fmt::print("{:.1f} {:.1f} {} {}\n", static_cast<double>(requests) / seconds,
               static_cast<double>(requests) * static_cast<double>(target.range) / seconds /
                   (1 << 20),
               failed.load(), peak);
    return 0;
}
