// The maker's web service as tests need it: the API endpoints the program calls and a storage
// endpoint for presigned uploads, on 127.0.0.1 at a port the system chooses. Every request is
// recorded; each endpoint answers from a per-attempt script, then with its default reply.
#pragma once

#include <cstdint>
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

struct RecordedRequest {
    std::string endpoint;
    std::string method;
    std::string path;   // without the query
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // kept only up to KEEP_BODY_LIMIT bytes
    std::uint64_t body_size = 0; // always
    std::string body_hash;       // hex BLAKE2b-256 of the whole body, when hashing is on

    // The first header of that name (case-insensitive), if sent.
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class FakeService {
public:
    static constexpr std::size_t KEEP_BODY_LIMIT = 1 << 20;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string base_url() const; // http://127.0.0.1:{port}
    int port() const { return port_; }

    // The endpoint's next calls get these replies, one per call (nullopt: its default reply),
    // then its default again.
    void script(std::string_view endpoint, std::vector<std::optional<Reply>> replies);
    // Every later call of the endpoint gets this reply.
    void always(std::string_view endpoint, Reply reply);
    // Large uploads in benchmarks are only counted, not hashed.
    void set_hash_bodies(bool on);

    std::vector<RecordedRequest> requests();
    std::vector<RecordedRequest> requests(std::string_view endpoint);
    // Endpoint names in the order the requests arrived.
    std::vector<std::string> sequence();

private:
    struct Impl;
    Reply reply_for(const std::string& endpoint, const nlohmann::json& body);
    Reply default_reply(const std::string& endpoint, const nlohmann::json& body);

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

} // namespace fake_service
