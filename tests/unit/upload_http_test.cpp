// The HTTP client's own rules: the session-expiry check, downloads, and addresses or headers it
// refuses to send.
#include "fake_service.h"
#include "test_app.h"
#include "uploader/service.h"

#include <fstream>
#include <gtest/gtest.h>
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
