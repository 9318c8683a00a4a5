// The HTTP client's own rules: the session-expiry check, downloads, addresses or headers it
// refuses to send, where the API token may go, and how much of a reply it reads.
#include "fake_service.h"
#include "test_app.h"
#include "uploader/service.h"

#include <cstdlib>
#include <fmt/core.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace http = uploader::http;
namespace fs = std::filesystem;
namespace svc = fake_service;

TEST(HttpClient, CheckAuthErrorTable) {
    const std::string script = "window.__onAuthExpired && window.__onAuthExpired()";
    struct Case {
        std::uint16_t status;
        bool toolbar;
        bool expired;
        std::size_t scripts;
    };
    for (auto c : std::vector<Case>{{401, true, true, 1},
                                    {401, false, true, 0},
                                    {403, true, false, 0},
                                    {200, true, false, 0}}) {
        SCOPED_TRACE(c.status);
        TestApp t;
        if (c.toolbar) t.shell.add_window("toolbar");
        EXPECT_EQ(http::check_auth_error(c.status, t.shell), c.expired);
        EXPECT_EQ(t.shell.scripts("toolbar").size(), c.scripts);
        if (c.scripts) {
            EXPECT_EQ(t.shell.scripts("toolbar")[0], script);
        }
    }
}

TEST(HttpClient, DownloadWritesTheBodyAndDropsAFailedOne) {
    svc::FakeService service;
    ScopedTempDir dir;
    http::Client client;
    auto to = dir.path() / "feed.json";

    auto ok = client.download({"GET", service.base_url() + "/api/me", {}, {}, true}, to);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->status, 200);
    std::ifstream in(to);
    EXPECT_EQ(nlohmann::json::parse(in)["data"]["name"], "Test User");

    auto missing = client.download({"GET", service.base_url() + "/nothing", {}, {}, true}, to);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(fs::exists(to));
}

TEST(HttpClient, OnlyWebAddressesAndSingleLineHeaders) {
    ScopedTempDir dir;
    auto target = dir.path() / "written-by-upload";
    std::ofstream(dir.path() / "source") << "bytes";
    http::Client client;

    // An upload address from a reply must not be able to write a local file.
    http::Request put;
    put.method = "PUT";
    put.url = "file://" + target.string();
    put.body = *http::open_file_body(dir.path() / "source");
    auto r = client.send(put);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(target));

    svc::FakeService service;
    auto smuggled = client.send(http::api_request("POST", service.base_url() + "/api/upload/probe",
                                                  "token\r\nX-Other: 1", nlohmann::json::object()));
    ASSERT_FALSE(smuggled.has_value());
    EXPECT_TRUE(service.requests().empty());
}

// Only a regular file is a body; anything else fails at once with the system's text, and a FIFO
// that no writer ever opens does not block the opening.
TEST(HttpClient, FileBodyIsARegularFile) {
    ScopedTempDir dir;
    std::ofstream(dir.path() / "video.mp4") << "bytes";
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.mp4").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.mp4");
    struct Case {
        const char* name;
        std::string error; // empty: opens
    };
    for (const auto& c : std::vector<Case>{{"video.mp4", ""},
                                           {"fifo.mp4", "not a regular file"},
                                           {"folder.mp4", "Is a directory"},
                                           {"missing.mp4", "No such file or directory"}}) {
        SCOPED_TRACE(c.name);
        auto body = http::open_file_body(dir.path() / c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(body.has_value()) << body.error();
            EXPECT_EQ(body->size, 5u);
        } else {
            EXPECT_EQ(body, std::unexpected(c.error));
        }
    }
}

TEST(HttpClient, StatusTexts) {
    EXPECT_EQ(http::status_line_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_line_text(599), "599");
    EXPECT_EQ(http::status_error(403), "HTTP status client error (403 Forbidden)");
    EXPECT_EQ(http::status_error(502), "HTTP status server error (502 Bad Gateway)");
}

namespace {

// A certificate for 127.0.0.1 that is its own authority, made for the test.
struct TestCertificate {
    ScopedTempDir dir;
    fs::path cert = dir.path() / "cert.pem";
    fs::path key = dir.path() / "key.pem";

    TestCertificate() {
        std::string command = fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' "
            ">/dev/null 2>&1",
            key.string(), cert.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
};

} // namespace

// Redirects of service calls that carry the token: followed, method and body kept, within the
// origin only; anywhere else the call fails and nothing reaches the other server.
TEST(HttpClient, TheTokenFollowsRedirectsOnlyWithinItsOrigin) {
    TestCertificate certificate;
    enum class To { SameOrigin, OtherPort, OtherHost, TlsSameOrigin, TlsToPlain };
    struct Case {
        const char* name;
        To to;
        bool followed;
    };
    const std::vector<Case> destinations = {
        {"same origin", To::SameOrigin, true},    {"another port", To::OtherPort, false},
        {"another host", To::OtherHost, false},   {"https, same origin", To::TlsSameOrigin, true},
        {"https to http", To::TlsToPlain, false},
    };
    struct Call {
        const char* method;
        std::string_view endpoint, path, moved_endpoint, moved_path;
    };
    const std::vector<Call> calls = {
        {"POST", svc::PRESIGN, "/api/upload/presign", svc::CURSOR_PRESIGN,
         "/api/upload/cursor-presign"},
        {"PATCH", svc::UPDATE, "/api/workspaces/ws/content/c1", svc::UPDATE,
         "/api/workspaces/ws/content/moved"},
    };
    const nlohmann::json body = {{"contentId", "c1"}, {"workspaceId", "ws"}};

    svc::FakeService plain;
    svc::FakeService other_port;
    svc::FakeService other_host(svc::Options{.host = "127.0.0.2", .port = plain.port()});
    svc::FakeService tls(svc::Options{.tls_cert = certificate.cert, .tls_key = certificate.key});
    http::Client client(std::chrono::seconds::zero(), certificate.cert);
    std::map<svc::FakeService*, std::size_t> seen;

    for (const auto& d : destinations) {
        for (const auto& call : calls) {
            for (int status : {301, 302, 303, 307, 308}) {
                SCOPED_TRACE(fmt::format("{} {} {}", d.name, call.method, status));
                bool from_tls = d.to == To::TlsSameOrigin || d.to == To::TlsToPlain;
                svc::FakeService& origin = from_tls ? tls : plain;
                svc::FakeService& target = d.to == To::OtherPort    ? other_port
                                           : d.to == To::OtherHost  ? other_host
                                           : d.to == To::TlsToPlain ? plain
                                                                    : origin;
                origin.script(
                    call.endpoint,
                    {svc::Reply{.status = status,
                                .body = "{}",
                                .location = target.base_url() + std::string(call.moved_path)}});

                auto response = client.send(http::api_request(
                    call.method, origin.base_url() + std::string(call.path), "mv_secret", body));

                // What arrived anywhere in this round: all of it at the origin, with the token,
                // the method and the body.
                std::map<svc::FakeService*, std::vector<svc::RecordedRequest>> arrived;
                for (auto* s : {&plain, &other_port, &other_host, &tls}) {
                    auto all = s->requests();
                    arrived[s].assign(all.begin() + static_cast<std::ptrdiff_t>(seen[s]),
                                      all.end());
                    seen[s] = all.size();
                    for (const auto& r : arrived[s]) {
                        EXPECT_EQ(s, &origin);
                        EXPECT_EQ(r.header("X-Api-Token"), "mv_secret");
                        EXPECT_EQ(r.method, call.method);
                        EXPECT_EQ(r.body, body.dump());
                    }
                }
                const auto& at_origin = arrived[&origin];
                if (d.followed) {
                    ASSERT_TRUE(response.has_value()) << response.error();
                    EXPECT_EQ(response->status, 200);
                    ASSERT_EQ(at_origin.size(), 2u);
                    EXPECT_EQ(at_origin[1].endpoint, call.moved_endpoint);
                    EXPECT_EQ(at_origin[1].path, call.moved_path);
                } else {
                    ASSERT_FALSE(response.has_value());
                    EXPECT_THAT(response.error(),
                                testing::StartsWith("error following redirect: the reply " +
                                                    http::status_line_text(status) + " points to " +
                                                    target.base_url() + ", not to " +
                                                    origin.base_url()));
                    EXPECT_EQ(at_origin.size(), 1u);
                }
            }
        }
    }
}

// Uploads carry no token and follow redirects as before, with their body; their replies are
// not held to the limit of service replies.
TEST(HttpClient, StoragePutIsUnchanged) {
    svc::FakeService storage;
    svc::FakeService elsewhere;
    ScopedTempDir dir;
    std::ofstream(dir.path() / "video.mp4") << "video bytes";
    storage.script(svc::STORAGE,
                   {svc::Reply{.status = 307, .location = elsewhere.base_url() + "/storage/b"}});
    elsewhere.script(svc::STORAGE, {svc::Reply{.status = 200, .body_size = 3 << 20}});

    http::Request put;
    put.method = "PUT";
    put.url = storage.base_url() + "/storage/a";
    put.headers.emplace_back("Content-Type", "video/mp4");
    put.body = *http::open_file_body(dir.path() / "video.mp4");
    http::Client client;
    auto response = client.send(put);

    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), 3u << 20);
    EXPECT_EQ(response->body_cut_at, 0u);
    auto moved = elsewhere.requests(svc::STORAGE);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].body, "video bytes");
    EXPECT_EQ(moved[0].header("Content-Length"), "11");
    EXPECT_FALSE(moved[0].header("X-Api-Token").has_value());
}

// A service reply larger than any JSON answer stops being read at the limit: a call that reads
// it fails, a call that only looks at the status goes on as before.
TEST(HttpClient, ServiceRepliesAreReadUpToTheLimit) {
    TestApp t;
    svc::FakeService service;
    const std::uint64_t huge = 256ull << 20;
    http::Client client;
    auto me = [&] {
        return http::api_request("GET", service.base_url() + "/api/me", "mv_secret",
                                 nlohmann::json::object());
    };

    service.script(svc::ME, {svc::Reply{.status = 200, .body_size = huge}});
    auto response = client.send(me());
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), http::API_BODY_LIMIT);
    EXPECT_EQ(http::parse_json(*response),
              std::unexpected(std::string(
                  "error reading response body: the body is larger than 1048576 bytes")));
    // The rest was never read: what went out is what the socket buffers held.
    EXPECT_LT(service.filler_sent(), 64u << 20);

    // Exactly the limit is read whole.
    service.script(svc::ME, {svc::Reply{.status = 200, .body_size = http::API_BODY_LIMIT}});
    response = client.send(me());
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body.size(), http::API_BODY_LIMIT);
    EXPECT_EQ(response->body_cut_at, 0u);

    // Status-only calls: a success is still one, a failure keeps its status text.
    auto confirm = [&] {
        return http::send_authed(client,
                                 http::api_request("POST",
                                                   service.base_url() + "/api/upload/confirm",
                                                   "mv_secret", nlohmann::json::object()),
                                 t.shell);
    };
    service.script(svc::CONFIRM, {svc::Reply{.status = 200, .body_size = huge},
                                  svc::Reply{.status = 500, .body_size = huge}});
    EXPECT_TRUE(confirm().has_value());
    EXPECT_EQ(confirm(), std::unexpected(http::status_error(500)));

    // A parser's message that quotes a long reply is cut to a readable length.
    service.script(svc::ME, {svc::Reply{.status = 200, .body = "[\"" + std::string(5000, 'a')}});
    response = client.send(me());
    ASSERT_TRUE(response.has_value());
    auto parsed = http::parse_json(*response);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error(), testing::StartsWith("error decoding response body: "));
    EXPECT_LT(parsed.error().size(), 400u);
}

// A receiver that throws ends the transfer with an error in the client's words, the
// exception's kept; the client goes on with the next request.
TEST(HttpClient, AReceiverThatThrowsEndsTheRequestWithItsError) {
    svc::FakeService service;
    http::Client client;
    const http::Request me{"GET", service.base_url() + "/api/me", {}, {}, true};
    struct Case {
        std::function<void()> fault;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {[] { throw std::runtime_error("no room for the body"); },
              "error reading response body: no room for the body"},
             {[] { throw 7; }, "error reading response body: unknown error"},
         }) {
        SCOPED_TRACE(c.error);
        int chunks = 0;
        auto response = client.send(me, [&](std::string_view) {
            ++chunks;
            c.fault();
            return true;
        });
        EXPECT_EQ(response, std::unexpected(c.error));
        EXPECT_EQ(chunks, 1);
        auto next = client.send(me);
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(next->status, 200);
    }
}

TEST(HttpClient, Excerpt) {
    EXPECT_EQ(http::excerpt("short"), "short");
    EXPECT_EQ(http::excerpt(std::string(10, 'a'), 4), "aaaa…");
    // Never in the middle of a character; invalid bytes replaced.
    EXPECT_EQ(http::excerpt("aaé" + std::string(10, 'b'), 3), "aa…");
    EXPECT_EQ(http::excerpt("a\xff", 10), "a\xEF\xBF\xBD");
}
