#include "fake_service.h"

#include <httplib.h>
#include <sodium.h>

#include <fmt/core.h>
#include <stdexcept>

using nlohmann::json;

namespace fake_service {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Accumulates what the recording of one request body needs without keeping large bodies.
class BodyRecorder {
public:
    explicit BodyRecorder(bool hash) : hash_(hash) {
        if (hash_) crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES);
    }
    void add(const char* data, std::size_t n) {
        size_ += n;
        if (kept_.size() < FakeService::KEEP_BODY_LIMIT) {
            std::size_t room = FakeService::KEEP_BODY_LIMIT - kept_.size();
            kept_.append(data, std::min(n, room));
        }
        if (hash_)
            crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(data), n);
    }
    void finish(RecordedRequest& r) {
        r.body_size = size_;
        if (size_ <= FakeService::KEEP_BODY_LIMIT) r.body = std::move(kept_);
        if (hash_) {
            unsigned char digest[crypto_generichash_BYTES];
            crypto_generichash_final(&state_, digest, sizeof digest);
            char hex[2 * sizeof digest + 1];
            sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
            r.body_hash = hex;
        }
    }

private:
    bool hash_;
    crypto_generichash_state state_{};
    std::uint64_t size_ = 0;
    std::string kept_;
};

RecordedRequest record_of(std::string_view endpoint, const httplib::Request& req) {
    RecordedRequest r;
    r.endpoint = endpoint;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers)
        r.headers.emplace_back(k, v);
    return r;
}

} // namespace

struct FakeService::Impl {
    httplib::Server server;
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

json RecordedRequest::json() const {
    return json::parse(body);
}

Reply json_reply(int status, const json& body) {
    return Reply{status, body.dump(), "application/json"};
}

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    auto& s = impl_->server;

    // API endpoints: small JSON bodies, recorded whole.
    auto api = [this](std::string endpoint) {
        return [this, endpoint](const httplib::Request& req, httplib::Response& res) {
            RecordedRequest r = record_of(endpoint, req);
            BodyRecorder body(true);
            body.add(req.body.data(), req.body.size());
            body.finish(r);
            json parsed = json::parse(req.body, nullptr, false);
            Reply reply;
            {
                std::lock_guard g(mutex_);
                requests_.push_back(std::move(r));
                reply = reply_for(endpoint, parsed);
            }
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type.c_str());
        };
    };
    s.Post(R"(/api/workspaces/([^/]+)/content)", api(std::string(CREATE)));
    s.Patch(R"(/api/workspaces/([^/]+)/content/([^/]+))", api(std::string(UPDATE)));
    s.Post("/api/upload/presign", api(std::string(PRESIGN)));
    s.Post("/api/upload/cursor-presign", api(std::string(CURSOR_PRESIGN)));
    s.Post("/api/upload/confirm", api(std::string(CONFIRM)));
    s.Post("/api/upload/probe", api(std::string(PROBE)));
    s.Get("/api/me", api(std::string(ME)));

    // Storage: bodies may be gigabytes, so they are streamed through the recorder.
    s.Put(R"(/storage/.*)", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        bool hash;
        {
            std::lock_guard g(mutex_);
            hash = hash_bodies_;
        }
        RecordedRequest r = record_of(STORAGE, req);
        BodyRecorder body(hash);
        reader([&](const char* data, std::size_t n) {
            body.add(data, n);
            return true;
        });
        body.finish(r);
        const std::uint64_t size = r.body_size;
        Reply reply;
        {
            std::lock_guard g(mutex_);
            requests_.push_back(std::move(r));
            reply = reply_for(std::string(STORAGE), json{{"received", size}});
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    });

    // Anything else is recorded as "unknown" and answered 404.
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r = record_of("unknown", req);
        r.body = req.body;
        r.body_size = req.body.size();
        std::lock_guard g(mutex_);
        requests_.push_back(std::move(r));
        res.status = 404;
    };
    s.Get(".*", unknown);
    s.Post(".*", unknown);
    s.Put(".*", unknown);
    s.Patch(".*", unknown);
    s.Delete(".*", unknown);

    port_ = s.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service could not bind");
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() only ends a server that is already running.
    while (!s.is_running())
        std::this_thread::yield();
}

FakeService::~FakeService() {
    impl_->server.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

void FakeService::script(std::string_view endpoint, std::vector<std::optional<Reply>> replies) {
    std::lock_guard g(mutex_);
    auto& queue = scripts_[std::string(endpoint)];
    queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeService::always(std::string_view endpoint, Reply reply) {
    std::lock_guard g(mutex_);
    fixed_[std::string(endpoint)] = std::move(reply);
}

void FakeService::set_hash_bodies(bool on) {
    std::lock_guard g(mutex_);
    hash_bodies_ = on;
}

std::vector<RecordedRequest> FakeService::requests() {
    std::lock_guard g(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view endpoint) {
    std::lock_guard g(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.endpoint == endpoint) out.push_back(r);
    return out;
}

std::vector<std::string> FakeService::sequence() {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_)
        out.push_back(r.endpoint);
    return out;
}

// Called with mutex_ held.
Reply FakeService::reply_for(const std::string& endpoint, const json& body) {
    if (auto it = scripts_.find(endpoint); it != scripts_.end() && !it->second.empty()) {
        std::optional<Reply> r = it->second.front();
        it->second.erase(it->second.begin());
        if (r) return *r;
        return default_reply(endpoint, body);
    }
    if (auto it = fixed_.find(endpoint); it != fixed_.end()) return it->second;
    return default_reply(endpoint, body);
}

Reply FakeService::default_reply(const std::string& endpoint, const json& body) {
    auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string()
                   ? body[key].get<std::string>()
                   : std::string();
    };
    if (endpoint == CREATE) {
        ++contents_created_;
        return json_reply(
            200,
            {{"data", {{"content", {{"nanoid", fmt::format("content{}", contents_created_)}}}}}});
    }
    if (endpoint == PRESIGN || endpoint == CURSOR_PRESIGN) {
        std::string file = endpoint == PRESIGN ? text("fileName") : "cursor.bin";
        std::string path = fmt::format("uploads/{}/{}", text("contentId"), file);
        return json_reply(
            200,
            {{"data",
              {{"presignedUrl", fmt::format("{}/storage/{}?X-Signature=s%2Bg", base_url(), path)},
               {"path", path}}}});
    }
    if (endpoint == ME)
        return json_reply(200, {{"success", true},
                                {"data", {{"name", "Test User"}, {"email", "test@example.com"}}}});
    // Storage tells how many bytes it received, so a separate uploader can check its upload.
    if (endpoint == STORAGE) return json_reply(200, body);
    return json_reply(200, {{"success", true}});
}

} // namespace fake_service
