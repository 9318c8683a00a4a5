// A stand-in for the maker's web service: the API endpoints the program calls, a storage
// endpoint for presigned uploads, the update feed, and the web pages the program opens (the
// sign-in page, the studio and the dashboard), all on one loopback port. Every request is
// recorded; each endpoint answers from a per-request script, then with its default reply. A
// script entry can also reset the connection or stall before answering.
//
// In tests it runs inside the test process on a port the system chooses. As the program
// `fake_service` it runs on its own on a fixed port (see fake_service_main.cpp), writes every
// request as one JSON line and stores the uploaded bodies in its data folder, and takes scripts
// over HTTP (POST /_control/script, /_control/always).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_service {

// Endpoint names, for scripting replies and filtering requests.
inline constexpr std::string_view CREATE = "create";                 // POST content item
inline constexpr std::string_view PRESIGN = "presign";               // POST upload/presign
inline constexpr std::string_view CURSOR_PRESIGN = "cursor-presign"; // POST upload/cursor-presign
inline constexpr std::string_view CONFIRM = "confirm";               // POST upload/confirm
inline constexpr std::string_view UPDATE = "update";                 // PATCH content item
inline constexpr std::string_view PROBE = "probe";                   // POST upload/probe
inline constexpr std::string_view ME = "me";                         // GET me
inline constexpr std::string_view STORAGE = "storage";               // PUT presigned URL
inline constexpr std::string_view UPDATE_FEED = "update-feed";       // GET desktop update feed
inline constexpr std::string_view PREFLIGHT = "preflight";           // OPTIONS of a page's fetch
inline constexpr std::string_view SIGN_IN_PAGE = "sign-in-page";     // GET auth/desktop
inline constexpr std::string_view STUDIO_PAGE = "studio-page"; // GET dashboard/{ws}/content/{id}
inline constexpr std::string_view DASHBOARD_PAGE = "dashboard-page"; // GET dashboard[/{ws}]
inline constexpr std::string_view PAGE_REPORT = "page-report";       // POST from the pages above

struct RecordedRequest {
    std::string endpoint;
    std::string method;
    std::string path;   // without the query
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // kept only up to KEEP_BODY_LIMIT bytes
    std::uint64_t body_size = 0; // always
    std::string body_hash;       // hex BLAKE2b-256 of the whole body, when hashing is on
    std::string stored;          // storage uploads: the file under the data folder, if any
    int status = 0;              // as answered; 0 when the connection was reset
    double received_at = 0;      // seconds since the epoch
    double answered_at = 0;      // when the reply (or the reset) went out

    // The first header of that name (case-insensitive), if sent.
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const;
    // The whole record as written to the request log.
    nlohmann::json log_line() const;
};

struct Reply {
    int status = 200; // 0: the endpoint's default reply (with a stall, say)
    std::string body{};
    std::string content_type = "application/json";
    bool reset = false;                 // close the connection without an answer
    std::chrono::milliseconds stall{0}; // wait this long before answering or resetting
    std::string location{};             // sent as the "Location" header when not empty
    // When nonzero: the body is this many filler bytes, made as they are sent (`body` unused).
    std::uint64_t body_size = 0;
};

struct Options {
    std::string host = "127.0.0.1"; // the loopback address to listen on
    int port = 0;                   // 0: a port the system chooses
    // Both set: the service speaks https with this certificate and key (PEM files).
    std::filesystem::path tls_cert{}, tls_key{};
    std::filesystem::path data_dir{}; // requests.jsonl and storage/; empty: keep nothing
    std::string token{};              // when set, API calls with another token get 401
    std::string workspace_id = "ws-test";
    std::string user_name = "Test User";
    int callback_port = 14551; // where the sign-in page hands the session
};

class FakeService {
public:
    static constexpr std::size_t KEEP_BODY_LIMIT = 1 << 20;

    FakeService();
    explicit FakeService(Options options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string base_url() const; // http://127.0.0.1:{port} (the scheme and host as set)
    int port() const { return port_; }

    // The endpoint's next calls get these replies, one per call (nullopt: its default reply),
    // then its default again.
    void script(std::string_view endpoint, std::vector<std::optional<Reply>> replies);
    // Every later call of the endpoint gets this reply.
    void always(std::string_view endpoint, Reply reply);
    // Large uploads in benchmarks are only counted, not hashed.
    void set_hash_bodies(bool on);
    // Filler bytes of `body_size` replies that went out so far.
    std::uint64_t filler_sent() const;

    std::vector<RecordedRequest> requests();
    std::vector<RecordedRequest> requests(std::string_view endpoint);
    // Endpoint names in the order the requests arrived.
    std::vector<std::string> sequence();

    struct Impl;

private:
    Reply reply_for(const std::string& endpoint, const nlohmann::json& body);
    Reply default_reply(const std::string& endpoint, const nlohmann::json& body);
    void record(RecordedRequest request);

    Options options_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::vector<std::optional<Reply>>> scripts_;
    std::map<std::string, Reply> fixed_;
    int contents_created_ = 0;
    bool hash_bodies_ = true;
};

// A JSON reply body.
Reply json_reply(int status, const nlohmann::json& body);
// A script entry as the control endpoint takes it: {"status", "body", "contentType", "reset",
// "stallMs", "location", "bodySize"}; null is the default reply.
std::optional<Reply> reply_from_json(const nlohmann::json& entry);

// The stand-in's web pages (fake_service_pages.cpp).
std::string sign_in_page(const std::string& callback_url);
std::string studio_page();
std::string dashboard_page();

} // namespace fake_service
