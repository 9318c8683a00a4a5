// The local file server over real loopback sockets: request text in, exact reply bytes out.
#include "studio/file_server.h"
#include "loopback_client.h"
#include "state.h"
#include "test_app.h"
#include "util/held_file.h"
#include "util/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Byte i is (i*31+7) mod 256, e.g. byte 0 is 7 and byte 1 is 38, so a range read from the wrong
// offset shows different bytes unless the offset is off by a multiple of 256.
std::string file_bytes(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

// Creates or truncates the file; its directory must already exist.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The key part of a URL handed out by serve_local_file.
std::string key_of(const std::string& url) {
    // Everything after the last slash, e.g. ".../abc" gives "abc"; requests name the file by this
    // key.
    return url.substr(url.rfind('/') + 1);
}

// Each test gets its own loopback listener, its own server thread and a temporary dir for its
// files.
struct FileServerFixture : ::testing::Test {
    FileServerFixture() {
        auto bound = bind_file_server_listener();
        // Throwing from the constructor makes googletest report the test as failed.
        if (!bound) throw std::runtime_error(bound.error());
        port = bound->second;
        // Must be set before serve_local_file is called; without a port it refuses, as
        // ServeLocalFileNeedsThePort shows.
        state::FILE_SERVER_PORT.set(port);
        // Short time-outs: an idle client below is dropped quickly.
        spawn_thread([fd = bound->first.release()] {
            run_file_server(UniqueFd(fd), std::chrono::milliseconds(200));
        });
    }

    std::string serve(const fs::path& path) {
        // Each call registers the path under a new key, even for a path that is already
        // registered.
        auto url = serve_local_file(path.string());
        if (!url) throw std::runtime_error(url.error());
        return *url;
    }

    std::string request(const std::string& text) { return request_in_pieces(text, ""); }

    // Sends `first`; once the reply has begun to arrive (the server has read what it is going
    // to read), sends `rest` while the reply is still in flight; then reads the reply to its end.
    std::string request_in_pieces(const std::string& first, const std::string& rest) {
        UniqueFd fd = connect_to(port);
        // A server that never answers fails the test instead of hanging it.
        set_io_timeouts(fd.get(), std::chrono::seconds(60));
        // Sending nothing is modelled by closing the write side, so the server sees the end of
        // input at once instead of waiting out its time-out.
        if (!first.empty())
            ::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL);
        else
            ::shutdown(fd.get(), SHUT_WR);
        if (!rest.empty()) {
            // POLLIN means the first reply bytes or the close have arrived; if the 60-second poll
            // times out, rest is not sent.
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 60'000) == 1)
                ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        }
        // Reads until the server closes; every expected reply carries Connection: close.
        return read_to_end(fd.get());
    }

    // Each extra header must end in CRLF; the final CRLF ends the head.
    std::string get(const std::string& key, const std::string& headers = "") {
        return request("GET /" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

    ScopedTempDir dir;
    std::uint16_t port = 0;
};

// Headers come in a fixed order and are compared byte for byte, so reordering them in the server
// fails these tests.
std::string ok(const std::string& content_type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nConnection: "
           "close\r\n\r\n" +
           body;
}

// start and end are inclusive, as in Content-Range: 0 and 1 of 1000 bytes give Content-Length 2
// and Content-Range bytes 0-1/1000.
std::string partial(const std::string& content_type, const std::string& whole, std::size_t start,
                    std::size_t end) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(end - start + 1) +
           "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nContent-Range: bytes " +
           std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(whole.size()) +
           "\r\nConnection: close\r\n\r\n" + whole.substr(start, end - start + 1);
}

std::string unsatisfiable(std::size_t size) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
           "\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

// Error replies are a bare status line and a blank line, with no headers.
const std::string BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\n\r\n";
const std::string SERVER_ERROR = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

} // namespace

TEST(FileServer, ServeLocalFileNeedsThePort) {
    EXPECT_EQ(serve_local_file("/tmp/x.mp4"),
              std::unexpected(std::string("File server not running")));
    EXPECT_TRUE(state::SERVED_FILES.lock()->empty());
}

TEST_F(FileServerFixture, RequestTable) {
    const std::string mp4 = "video/mp4";
    const std::string octets = "application/octet-stream";
    const std::string clip = file_bytes(1000);
    write_file(dir.path() / "clip.mp4", clip);
    write_file(dir.path() / "empty.mp4", "");
    write_file(dir.path() / "upper.MP4", "abc");
    write_file(dir.path() / "track.bin", "xyz");
    // The content type follows the name's ending exactly: .mp4 gives video/mp4, while .MP4 and
    // .bin get application/octet-stream.
    const std::string k = key_of(serve(dir.path() / "clip.mp4"));
    const std::string empty = key_of(serve(dir.path() / "empty.mp4"));
    const std::string upper = key_of(serve(dir.path() / "upper.MP4"));
    const std::string bin = key_of(serve(dir.path() / "track.bin"));

    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    auto with = [&](const std::string& headers) {
        return "GET /" + k + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    };
    // The header name matches in any case, and only the first Range line counts. A Range without
    // an equals sign means no range. The unit is not checked, and blanks and plus signs are
    // accepted. An unparsable start reads as 0, an unparsable end as the last byte, and an end
    // past the file is cut to size-1. A suffix -N takes the last N bytes, capped at the file size,
    // and a comma list is answered as a 206 for the whole file.
    const std::vector<Case> cases = {
        {"no range", with(""), ok(mp4, clip)},
        {"first two bytes", with("Range: bytes=0-1\r\n"), partial(mp4, clip, 0, 1)},
        {"open end, lower-case name", with("range: bytes=100-\r\n"), partial(mp4, clip, 100, 999)},
        {"end cut at the size", with("Range: bytes=0-5000\r\n"), partial(mp4, clip, 0, 999)},
        {"suffix", with("Range: bytes=-100\r\n"), partial(mp4, clip, 900, 999)},
        {"suffix longer than the file", with("Range: bytes=-5000\r\n"), partial(mp4, clip, 0, 999)},
        {"a list is not recognised", with("Range: bytes=0-99,200-299\r\n"),
         partial(mp4, clip, 0, 999)},
        {"no equals sign: no range, a later one ignored",
         with("Range: bytes\r\nRange: bytes=5-9\r\n"), ok(mp4, clip)},
        {"first range line decides", with("Range: bytes=1-2\r\nRange: bytes=5-9\r\n"),
         partial(mp4, clip, 1, 2)},
        {"no blank after the colon", with("Range:bytes=5-9\r\n"), partial(mp4, clip, 5, 9)},
        {"upper-case name", with("RANGE: bytes=5-9\r\n"), partial(mp4, clip, 5, 9)},
        {"X-Range is not a range", with("X-Range: bytes=5-9\r\n"), ok(mp4, clip)},
        {"unit not examined", with("Range: items=5-9\r\n"), partial(mp4, clip, 5, 9)},
        {"blanks trimmed, plus signs, text after a second equals sign",
         with("Range: bytes=  +5-+9 =junk\r\n"), partial(mp4, clip, 5, 9)},
        {"invalid start counts as 0", with("Range: bytes=x-9\r\n"), partial(mp4, clip, 0, 9)},
        {"invalid end counts as the last byte", with("Range: bytes=990-9x\r\n"),
         partial(mp4, clip, 990, 999)},
        {"bare line feeds", "GET /" + k + "\nRange: bytes=3-4\n\n", partial(mp4, clip, 3, 4)},
        // One read of at most 8192 bytes is the whole request.
        {"a range line beyond the first 8192 bytes is not seen",
         with("X-Pad: " + std::string(8200, 'p') + "\r\nRange: bytes=0-1\r\n"), ok(mp4, clip)},
        {"an unfinished head is answered as it is", "GET /" + k + " HTTP/1.1\r\n", ok(mp4, clip)},
        {"double slash", "GET //" + k + " HTTP/1.1\r\n\r\n", ok(mp4, clip)},
        {"request line without version", "GET /" + k + "\r\n\r\n", ok(mp4, clip)},
        {"query string stays part of the key", "GET /" + k + "?t=1 HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"bare slash", "GET / HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"unknown key", "GET /0f8fad5b-d9cb-469f-a165-70867728950e HTTP/1.1\r\n\r\n", NOT_FOUND},
        {"POST", "POST /" + k + " HTTP/1.1\r\n\r\n", BAD_REQUEST},
        {"HEAD", "HEAD /" + k + " HTTP/1.1\r\n\r\n", BAD_REQUEST},
        {"lower-case get", "get /" + k + " HTTP/1.1\r\n\r\n", BAD_REQUEST},
        {"GET alone", "GET\r\n\r\n", BAD_REQUEST},
        {"nothing sent", "", BAD_REQUEST},
        {"empty file", "GET /" + empty + " HTTP/1.1\r\n\r\n", ok(mp4, "")},
        {".MP4 is not video/mp4", "GET /" + upper + " HTTP/1.1\r\n\r\n", ok(octets, "abc")},
        {".bin", "GET /" + bin + " HTTP/1.1\r\n\r\n", ok(octets, "xyz")},
        // Ranges that select no bytes.
        {"start at the size", with("Range: bytes=1000-\r\n"), unsatisfiable(1000)},
        {"start after the end", with("Range: bytes=500-100\r\n"), unsatisfiable(1000)},
        {"suffix of zero", with("Range: bytes=-0\r\n"), unsatisfiable(1000)},
        {"any range on an empty file", "GET /" + empty + " HTTP/1.1\r\nRange: bytes=0-\r\n\r\n",
         unsatisfiable(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.request), c.reply);
    }
}

TEST_F(FileServerFixture, FileIsReadAfreshForEveryRequest) {
    auto path = dir.path() / "clip.mp4";
    write_file(path, "first");
    // Two registrations of one path give different keys, and each request opens the path again.
    std::string a = key_of(serve(path));
    std::string b = key_of(serve(path));
    EXPECT_NE(a, b);
    EXPECT_EQ(get(b), ok("video/mp4", "first"));

    fs::remove(path);
    // A removed file answers 500, not 404, because the key is still registered; once the file is
    // rewritten, both keys serve the new contents.
    EXPECT_EQ(get(a), SERVER_ERROR);
    write_file(path, "second");
    EXPECT_EQ(get(a), ok("video/mp4", "second"));
    EXPECT_EQ(get(b), ok("video/mp4", "second"));
}

// Whatever the client still sends after the part the server reads, the whole reply arrives.
TEST_F(FileServerFixture, WholeReplyArrivesWhateverTheClientStillSends) {
    // 4 << 20 is 4 MiB, so the reply is still being sent when rest goes out.
    const std::string clip = file_bytes(4 << 20);
    write_file(dir.path() / "clip.mp4", clip);
    const std::string k = key_of(serve(dir.path() / "clip.mp4"));
    const std::string line = "GET /" + k + " HTTP/1.1\r\n";
    const std::string headers = "Host: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
    const std::string whole = ok("video/mp4", clip);

    struct Case {
        const char* name;
        std::string first;
        std::string rest; // sent once the reply has begun
    };
    // The first two heads are longer than the server's single 8192-byte read, the third comes in
    // two sends, the fourth carries a 64 KiB body, and the fifth sends a second request after the
    // reply has begun. Each leaves bytes the server never reads.
    const std::vector<Case> cases = {
        {"head of 9000 bytes", line + "X-Pad: " + std::string(9000, 'p') + "\r\n" + headers, ""},
        {"head of 20000 bytes", line + "X-Pad: " + std::string(20000, 'p') + "\r\n" + headers, ""},
        {"head in two pieces", line, headers},
        {"body after the head",
         line + "Content-Length: 65536\r\n" + headers + std::string(65536, 'b'), ""},
        {"pipelined second request", line + headers, line + headers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = request_in_pieces(c.first, c.rest);
        EXPECT_EQ(reply.size(), whole.size());
        // Compared with == after the size check, so a mismatch does not print both 4 MiB strings.
        EXPECT_TRUE(reply == whole);
    }
}

// A registered path that is no longer a readable regular file answers as a missing file does,
// at once, and the server goes on with the next client.
TEST_F(FileServerFixture, NonRegularFilesAreServerErrors) {
    // A FIFO with no writer: opening it for reading blocks, so an immediate 500 shows the server
    // does not wait on it.
    auto fifo = dir.path() / "fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); // no writer ever opens it
    std::filesystem::create_directory(dir.path() / "folder.mp4");
    write_file(dir.path() / "a.bin", "data");
    const std::string regular = key_of(serve(dir.path() / "a.bin"));

    for (const char* name : {"fifo.mp4", "folder.mp4"}) {
        SCOPED_TRACE(name);
        // After each bad path, a regular file still answers, so the server went on to the next
        // client.
        EXPECT_EQ(get(key_of(serve(dir.path() / name))), SERVER_ERROR);
        EXPECT_EQ(get(regular), ok("application/octet-stream", "data"));
    }
}

TEST_F(FileServerFixture, RangeFarIntoAHugeFileSendsOnlyThatRange) {
    // A sparse 5 GiB file: offsets beyond 32 bits, and nothing but the range is read.
    auto path = dir.path() / "huge.mp4";
    // 5 << 30 is 5368709120 bytes; a suffix of 7 selects bytes 5368709113 through 5368709119,
    // which are two zero bytes of the hole followed by the five written bytes.
    const std::uint64_t size = 5ull << 30;
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // ftruncate extends the file without writing data, so it stays sparse; pwrite puts tail!
        // in the last five bytes.
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd.get(), "tail!", 5, static_cast<off_t>(size - 5)), 5);
    }
    std::string reply = get(key_of(serve(path)), "Range: bytes=-7\r\n");
    EXPECT_EQ(reply,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n"
              "Content-Length: 7\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\n"
              "Content-Range: bytes 5368709113-5368709119/5368709120\r\n"
              "Connection: close\r\n\r\n" +
                  std::string("\0\0tail!", 7));
}

TEST_F(FileServerFixture, SilentClientDoesNotHoldUpTheNextOne) {
    write_file(dir.path() / "a.bin", "data");
    std::string key = key_of(serve(dir.path() / "a.bin"));
    // This client sends nothing, so the server can only end it by its 200 ms time-out; the get
    // below must still be answered.
    UniqueFd idle = connect_to(port); // connects and says nothing
    EXPECT_EQ(get(key), ok("application/octet-stream", "data"));
    // The idle client was dropped with the empty-request reply.
    EXPECT_EQ(read_to_end(idle.get()), BAD_REQUEST);
}

TEST_F(FileServerFixture, ClientThatStopsReadingDoesNotHoldUpTheNextOne) {
    // Far more than the socket buffers hold, so the server's send blocks on the stalled client.
    auto big = dir.path() / "big.bin";
    {
        UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // 256 << 20 is 256 MiB of holes, read back as zeros.
        ASSERT_EQ(::ftruncate(fd.get(), 256 << 20), 0);
    }
    write_file(dir.path() / "a.bin", "data");
    std::string big_key = key_of(serve(big));
    std::string key = key_of(serve(dir.path() / "a.bin"));

    UniqueFd stalled = connect_to(port);
    std::string req = "GET /" + big_key + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(stalled.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    // Answered only if the server gives up on the stalled client instead of waiting on it
    // indefinitely.
    EXPECT_EQ(get(key), ok("application/octet-stream", "data"));
    // The stalled reply was cut short.
    EXPECT_LT(read_to_end(stalled.get()).size(), std::size_t(256 << 20));
}

TEST(FileServerListener, IsLoopbackCloseOnExecAndReusable) {
    auto bound = bind_file_server_listener();
    ASSERT_TRUE(bound.has_value()) << bound.error();
    int fd = bound->first.get();
    // A port of 0 would mean no usable port came back from the bind.
    EXPECT_NE(bound->second, 0);
    // FD_CLOEXEC keeps the listener from being inherited by programs started with exec.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    // SO_REUSEADDR lets a listener bind the port again while earlier connections on it linger in
    // TIME_WAIT.
    EXPECT_NE(reuse, 0);
    sockaddr_in addr{};
    len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(addr.sin_port), bound->second);
}

// A picked file is served from the descriptor it was opened with: its name may go or point
// elsewhere; ranges and the content type (from the name it was picked by) work as for a path.
TEST_F(FileServerFixture, AHeldFileIsServedWhateverItsNameBecomes) {
    const std::string whole = file_bytes(1000);
    auto path = dir.path() / "picked.mp4";
    write_file(path, whole);
    // The file is opened now; serve_local_file is then given the held file instead of a path.
    auto held = hold_picked_file(path.string());
    ASSERT_TRUE(held.has_value()) << held.error();
    auto url = serve_local_file(*held);
    ASSERT_TRUE(url.has_value()) << url.error();
    const std::string key = key_of(*url);

    fs::remove(path);
    // The name is already gone, yet the key serves the original 1000 bytes through the held
    // descriptor.
    EXPECT_EQ(get(key), ok("video/mp4", whole));
    write_file(path, "something else");
    // Rewriting the name does not change what the key serves: the last 100 bytes still come from
    // the held file.
    EXPECT_EQ(get(key, "Range: bytes=-100\r\n"), partial("video/mp4", whole, 900, 999));
    // The same bytes again: no read moved the descriptor under the next one.
    EXPECT_EQ(get(key, "Range: bytes=10-19\r\n"), partial("video/mp4", whole, 10, 19));
}
