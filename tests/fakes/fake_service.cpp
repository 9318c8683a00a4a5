/*
 * Runs an HTTP or HTTPS server on a background thread that stands in for the web service in tests.
 * Each route maps to an endpoint name. Handlers record the request head and pick a reply from a
 * queued script, a fixed reply or a built-in default. They can stall or cut the reply, then record
 * the request in memory and, when there is a data folder, as a JSON line. Storage uploads are
 * streamed, counted and hashed instead of kept whole. The /_control routes set scripts and fixed
 * replies over HTTP, and any other path is recorded as unknown and answered 404.
 */
#include "fake_service.h"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <fmt/core.h>
#include <fstream>
#include <stdexcept>

using nlohmann::json;
namespace fs = std::filesystem;

namespace fake_service {

namespace {

// Compares ASCII letters without regard to case; different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The endpoints subject to the token check and given the CORS header; pages, storage and the
// update feed are not among them.
bool is_api(std::string_view endpoint) {
    for (std::string_view api : {CREATE, PRESIGN, CURSOR_PRESIGN, CONFIRM, UPDATE, PROBE, ME})
        if (endpoint == api) return true;
    return false;
}

// Accumulates what the recording of one request body needs without keeping large bodies.
class BodyRecorder {
public:
    // With hash false, state_ stays zeroed and is never touched.
    explicit BodyRecorder(bool hash) : hash_(hash) {
        if (hash_) crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES);
    }
    void add(const char* data, std::size_t n) {
        size_ += n;
        // Keeps at most KEEP_BODY_LIMIT bytes while counting all of them. For example, with a
        // limit L, chunks of L-10 and 20 bytes keep L bytes and count L+10.
        if (kept_.size() < FakeService::KEEP_BODY_LIMIT) {
            std::size_t room = FakeService::KEEP_BODY_LIMIT - kept_.size();
            kept_.append(data, std::min(n, room));
        }
        if (hash_)
            crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(data), n);
    }
    void finish(RecordedRequest& r) {
        r.body_size = size_;
        // A body over the limit leaves r.body empty, so a cut prefix is never taken for the whole
        // body; body_size still gives the real length.
        if (size_ <= FakeService::KEEP_BODY_LIMIT) r.body = std::move(kept_);
        if (hash_) {
            unsigned char digest[crypto_generichash_BYTES];
            crypto_generichash_final(&state_, digest, sizeof digest);
            char hex[2 * sizeof digest + 1];
            // The hex text is twice the digest length, plus one byte for the terminating NUL that
            // sodium_bin2hex writes.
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

// Copies only the request head; the body fields, status and answered_at are filled in later.
RecordedRequest record_of(std::string_view endpoint, const httplib::Request& req) {
    RecordedRequest r;
    r.endpoint = endpoint;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers)
        r.headers.emplace_back(k, v);
    r.received_at = now_seconds();
    return r;
}

// Where a storage upload is kept below the data folder: its path after /storage/, when that
// stays inside the folder.
std::optional<fs::path> storage_file(const std::string& path) {
    constexpr std::string_view PREFIX = "/storage/";
    if (!path.starts_with(PREFIX)) return std::nullopt;
    fs::path relative(path.substr(PREFIX.size()));
    // Rejects empty and absolute paths and any path with a . or .. component. For example,
    // /storage/uploads/c1/a.mp4 maps to storage/uploads/c1/a.mp4, and /storage/../x maps to
    // nothing.
    if (relative.empty() || relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative)
        if (part == ".." || part == ".") return std::nullopt;
    return fs::path("storage") / relative;
}

// Gives an empty string when body is not an object, lacks key, or holds a non-string there, so a
// malformed presign body still yields a path.
std::string text_or_empty(const json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
}

} // namespace

struct FakeService::Impl {
    std::unique_ptr<httplib::Server> server;
    // Counts filler bytes written for body_size replies; it is atomic because provider callbacks
    // run on pool threads.
    std::atomic<std::uint64_t> filler_sent{0};
    std::mutex log_mutex;
    std::ofstream log; // requests.jsonl, when there is a data folder
    std::uint64_t logged = 0;
    // Stalled replies end early when the service stops.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    void stall(std::chrono::milliseconds duration) {
        std::unique_lock lk(stop_mutex);
        // Waits up to duration but returns as soon as stopping is set, so shutdown need not sit
        // out long stalls.
        stop_cv.wait_for(lk, duration, [this] { return stopping; });
    }
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// json::parse throws on a body that is not valid JSON, including the empty body left when the size
// was over the limit.
json RecordedRequest::json() const {
    return json::parse(body);
}

json RecordedRequest::log_line() const {
    nlohmann::json line = {
        {"endpoint", endpoint},      {"method", method},          {"path", path},
        {"target", target},          {"bodySize", body_size},     {"status", status},
        {"receivedAt", received_at}, {"answeredAt", answered_at},
    };
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [k, v] : headers) {
        // Header names are lowercased for the log; when names repeat, the last value wins.
        std::string lower(k);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names[lower] = v;
    }
    line["headers"] = std::move(names);
    if (!body_hash.empty()) line["bodyHash"] = body_hash;
    if (!stored.empty()) line["stored"] = stored;
    // Text bodies are logged as they came; uploaded files are only sized, hashed and stored.
    if (endpoint != STORAGE && body.size() == body_size) {
        // Only whole bodies get here, since their size equals body_size. Dumping the body as a
        // JSON string throws on invalid UTF-8, which keeps such bodies out of the log.
        try {
            (void)nlohmann::json(body).dump();
            line["body"] = body;
        } catch (const nlohmann::json::exception&) {
            // not UTF-8: size and hash only
        }
    }
    return line;
}

Reply json_reply(int status, const json& body) {
    return Reply{status, body.dump(), "application/json"};
}

// Missing fields take defaults: status 0, an empty body, a JSON content type, no reset, no stall,
// no location and no body size.
std::optional<Reply> reply_from_json(const json& entry) {
    if (entry.is_null()) return std::nullopt;
    if (!entry.is_object()) throw std::invalid_argument("a reply is an object or null");
    Reply r;
    r.status = entry.value("status", 0);
    r.body = entry.value("body", std::string());
    r.content_type = entry.value("contentType", std::string("application/json"));
    r.reset = entry.value("reset", false);
    r.stall = std::chrono::milliseconds(entry.value("stallMs", 0));
    r.location = entry.value("location", std::string());
    r.body_size = entry.value("bodySize", std::uint64_t{0});
    return r;
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    // sodium_init must succeed before BodyRecorder uses the generic hash.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    if (!options_.data_dir.empty()) {
        fs::create_directories(options_.data_dir / "storage");
        // Opens in append mode, so lines left by an earlier service in the same folder are kept.
        impl_->log.open(options_.data_dir / "requests.jsonl", std::ios::app);
        if (!impl_->log) throw std::runtime_error("cannot write the request log");
    }
    if (!options_.tls_cert.empty())
        impl_->server = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(),
                                                             options_.tls_key.c_str());
    else
        impl_->server = std::make_unique<httplib::Server>();
    auto& s = *impl_->server;
    // is_valid is false when the TLS server could not load its certificate or key.
    if (!s.is_valid()) throw std::runtime_error("fake service: bad TLS certificate or key");
    // Pages keep connections open and stalled replies hold a worker: room for both.
    s.new_task_queue = [] { return new httplib::ThreadPool(32); };

    // Answers one request: the token check, then the script or the default reply, a stall, and
    // the answer or a reset. The request is recorded once it has been answered.
    auto answer = [this](RecordedRequest r, const json& parsed, httplib::Response& res) {
        Reply reply;
        bool token_refused = false;
        // Checks only API endpoints, and only when a token is configured. A missing header
        // compares as an empty string and is refused.
        if (!options_.token.empty() && is_api(r.endpoint))
            token_refused = r.header("X-Api-Token").value_or("") != options_.token;
        {
            std::lock_guard g(mutex_);
            reply = token_refused ? json_reply(401, {{"success", false}, {"error", "Unauthorized"}})
                                  : reply_for(r.endpoint, parsed);
            // A scripted or fixed reply with status 0 takes the default's status, body and content
            // type. It keeps its own stall, reset, location and body size.
            if (reply.status == 0) {
                Reply fallback = default_reply(r.endpoint, parsed);
                reply.status = fallback.status;
                reply.body = fallback.body;
                reply.content_type = fallback.content_type;
            }
        }
        // Stalls outside mutex_, so other requests are still answered meanwhile.
        if (reply.stall.count() > 0) impl_->stall(reply.stall);
        if (is_api(r.endpoint) || r.endpoint == PREFLIGHT)
            res.set_header("Access-Control-Allow-Origin", "*");
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        if (reply.reset) {
            // The head goes out with a length that the body never reaches: the client sees the
            // connection end in the middle of the reply.
            res.set_content_provider(
                1, "application/octet-stream",
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            // A recorded status of 0 marks a reply that was cut off.
            r.status = 0;
        } else if (reply.body_size != 0) {
            res.status = reply.status;
            res.set_content_provider(
                reply.body_size, reply.content_type.c_str(),
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Each call writes at most 64 KiB of 'x' and adds it to filler_sent; a failed
                    // write ends the reply.
                    static const std::string filler(64 * 1024, 'x');
                    std::size_t n = std::min(length, filler.size());
                    if (!sink.write(filler.data(), n)) return false;
                    impl_->filler_sent += n;
                    (void)offset;
                    return true;
                });
            r.status = reply.status;
        } else {
            res.status = reply.status;
            // A 204 reply is sent without a body.
            if (reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
            r.status = reply.status;
        }
        r.answered_at = now_seconds();
        // Recorded only after the reply is set up, so answered_at comes after any stall.
        record(std::move(r));
    };

    // Requests with small bodies, recorded whole.
    auto handler = [this, answer](std::string endpoint) {
        return [this, answer, endpoint](const httplib::Request& req, httplib::Response& res) {
            RecordedRequest r = record_of(endpoint, req);
            BodyRecorder body(true);
            body.add(req.body.data(), req.body.size());
            body.finish(r);
            answer(std::move(r), json::parse(req.body, nullptr, false), res);
        };
    };
    s.Post(R"(/api/workspaces/([^/]+)/content)", handler(std::string(CREATE)));
    s.Patch(R"(/api/workspaces/([^/]+)/content/([^/]+))", handler(std::string(UPDATE)));
    s.Post("/api/upload/presign", handler(std::string(PRESIGN)));
    s.Post("/api/upload/cursor-presign", handler(std::string(CURSOR_PRESIGN)));
    s.Post("/api/upload/confirm", handler(std::string(CONFIRM)));
    s.Post("/api/upload/probe", handler(std::string(PROBE)));
    s.Get("/api/me", handler(std::string(ME)));
    s.Get(R"(/api/desktop/update/.*)", handler(std::string(UPDATE_FEED)));
    // Echoes the requested headers back as allowed. The request is then recorded and answered as
    // PREFLIGHT, whose default is 204.
    s.Options(R"(/api/.*)", [handler](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH");
        res.set_header("Access-Control-Allow-Headers",
                       req.get_header_value("Access-Control-Request-Headers"));
        handler(std::string(PREFLIGHT))(req, res);
    });
    s.Get("/auth/desktop", handler(std::string(SIGN_IN_PAGE)));
    s.Get(R"(/dashboard/([^/]+)/content/([^/]+))", handler(std::string(STUDIO_PAGE)));
    // Matches /dashboard alone or followed by at most one more path segment.
    s.Get(R"(/dashboard(/[^/]*)?)", handler(std::string(DASHBOARD_PAGE)));
    s.Post("/_page/report", handler(std::string(PAGE_REPORT)));

    // Storage: bodies may be gigabytes, so they are streamed through the recorder (and into the
    // data folder).
    s.Put(R"(/storage/.*)", [this, answer](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        // Reads hash_bodies_ once per upload, under mutex_.
        bool hash;
        {
            std::lock_guard g(mutex_);
            hash = hash_bodies_;
        }
        RecordedRequest r = record_of(STORAGE, req);
        std::optional<fs::path> relative;
        std::ofstream file;
        // Without a data folder, or when the path is rejected, the body is counted and hashed but
        // not stored, and r.stored stays empty.
        if (!options_.data_dir.empty()) relative = storage_file(req.path);
        if (relative) {
            fs::create_directories((options_.data_dir / *relative).parent_path());
            file.open(options_.data_dir / *relative, std::ios::binary | std::ios::trunc);
            r.stored = relative->string();
        }
        BodyRecorder body(hash);
        reader([&](const char* data, std::size_t n) {
            body.add(data, n);
            // Returning true keeps reading to the end of the body; once a file write fails, later
            // chunks are no longer written but are still counted.
            if (file) file.write(data, static_cast<std::streamsize>(n));
            return true;
        });
        body.finish(r);
        file.close();
        const std::uint64_t size = r.body_size;
        // Passes {received: size} as the parsed body, which the STORAGE default reply sends back.
        answer(std::move(r), json{{"received", size}}, res);
    });

    // Scripts from outside the process; not recorded.
    s.Post("/_control/script", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            json control = json::parse(req.body);
            std::vector<std::optional<Reply>> replies;
            // Appends to the endpoint's queue, and a null entry queues one turn of the default
            // reply. Any parse or field error answers 400 with the error text.
            for (const json& entry : control.at("replies"))
                replies.push_back(reply_from_json(entry));
            script(control.at("endpoint").get<std::string>(), std::move(replies));
            res.status = 204;
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
    s.Post("/_control/always", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            json control = json::parse(req.body);
            auto reply = reply_from_json(control.at("reply"));
            std::lock_guard g(mutex_);
            std::string endpoint = control.at("endpoint").get<std::string>();
            // A null reply removes the fixed reply, so the endpoint falls back to scripts and
            // defaults.
            if (reply)
                fixed_[endpoint] = *reply;
            else
                fixed_.erase(endpoint);
            res.status = 204;
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });

    // Anything else is recorded as "unknown" and answered 404.
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        // Unknown requests keep their whole body with no size limit or hash, and skip scripts and
        // the token check.
        RecordedRequest r = record_of("unknown", req);
        r.body = req.body;
        r.body_size = req.body.size();
        r.status = 404;
        r.answered_at = now_seconds();
        record(std::move(r));
        res.status = 404;
    };
    // Registered after every specific route, so these catch-alls take only what nothing above
    // matched.
    s.Get(".*", unknown);
    s.Post(".*", unknown);
    s.Put(".*", unknown);
    s.Patch(".*", unknown);
    s.Delete(".*", unknown);
    s.Options(".*", unknown);

    // Port 0 binds any free port and keeps the one chosen.
    if (options_.port == 0)
        port_ = s.bind_to_any_port(options_.host);
    else if (s.bind_to_port(options_.host, options_.port))
        port_ = options_.port;
    if (port_ <= 0)
        throw std::runtime_error(
            options_.port == 0 ? std::string("fake service could not bind")
                               : fmt::format("fake service could not bind port {}", options_.port));
    // listen_after_bind runs the accept loop on thread_ until stop() ends it.
    thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
    // stop() only ends a server that is already running.
    while (!s.is_running())
        std::this_thread::yield();
}

FakeService::~FakeService() {
    {
        // stopping is set under stop_mutex before the notify, so a stall that starts waiting
        // afterwards still sees it. Then the server is stopped and its thread joined.
        std::lock_guard g(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const {
    return fmt::format("{}://{}:{}", options_.tls_cert.empty() ? "http" : "https", options_.host,
                       port_);
}

std::uint64_t FakeService::filler_sent() const {
    return impl_->filler_sent;
}

// Adds to any replies already queued for endpoint; each request takes one from the front.
void FakeService::script(std::string_view endpoint, std::vector<std::optional<Reply>> replies) {
    std::lock_guard g(mutex_);
    auto& queue = scripts_[std::string(endpoint)];
    queue.insert(queue.end(), replies.begin(), replies.end());
}

// Used only once the endpoint's script queue is empty.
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

void FakeService::record(RecordedRequest request) {
    if (impl_->log.is_open()) {
        // The line is built and dumped before log_mutex is taken, and invalid UTF-8 is replaced
        // instead of thrown. requests_ is appended under mutex_ separately, so concurrent requests
        // may land in the log and in memory in different orders.
        std::string line = request.log_line().dump(-1, ' ', false, json::error_handler_t::replace);
        std::lock_guard g(impl_->log_mutex);
        impl_->log << line << '\n' << std::flush;
    }
    std::lock_guard g(mutex_);
    requests_.push_back(std::move(request));
}

// Called with mutex_ held.
Reply FakeService::reply_for(const std::string& endpoint, const json& body) {
    // Takes the script queue first, then the fixed reply, then the default. A queued nullopt uses
    // up its turn and gives the default.
    if (auto it = scripts_.find(endpoint); it != scripts_.end() && !it->second.empty()) {
        std::optional<Reply> r = it->second.front();
        it->second.erase(it->second.begin());
        if (r) return *r;
        return default_reply(endpoint, body);
    }
    if (auto it = fixed_.find(endpoint); it != fixed_.end()) return it->second;
    return default_reply(endpoint, body);
}

// Called with mutex_ held.
Reply FakeService::default_reply(const std::string& endpoint, const json& body) {
    if (endpoint == CREATE) {
        // Each create, including a status-0 fallback, numbers a new content id: the first is
        // content1, the next content2.
        ++contents_created_;
        return json_reply(
            200,
            {{"data", {{"content", {{"nanoid", fmt::format("content{}", contents_created_)}}}}}});
    }
    if (endpoint == PRESIGN || endpoint == CURSOR_PRESIGN) {
        std::string file = endpoint == PRESIGN ? text_or_empty(body, "fileName") : "cursor.bin";
        std::string path = fmt::format("uploads/{}/{}", text_or_empty(body, "contentId"), file);
        return json_reply(
            200,
            {{"data",
              {{"presignedUrl", fmt::format("{}/storage/{}?X-Signature=s%2Bg", base_url(), path)},
               {"path", path}}}});
    }
    if (endpoint == ME)
        return json_reply(
            200, {{"success", true},
                  {"data", {{"name", options_.user_name}, {"email", "test@example.com"}}}});
    // Storage tells how many bytes it received, so a separate uploader can check its upload.
    if (endpoint == STORAGE) return json_reply(200, body);
    if (endpoint == UPDATE_FEED || endpoint == PREFLIGHT || endpoint == PAGE_REPORT)
        return Reply{204, "", "text/plain"};
    if (endpoint == SIGN_IN_PAGE) {
        // Uses a fixed test token when none is configured, and query-encodes each value placed in
        // the callback URL.
        std::string token = options_.token.empty() ? "mv_test" : options_.token;
        std::string callback =
            fmt::format("http://127.0.0.1:{}/callback?token={}&workspaceId={}&name={}",
                        options_.callback_port, httplib::detail::encode_query_param(token),
                        httplib::detail::encode_query_param(options_.workspace_id),
                        httplib::detail::encode_query_param(options_.user_name));
        return Reply{200, sign_in_page(callback), "text/html; charset=utf-8"};
    }
    if (endpoint == STUDIO_PAGE) return Reply{200, studio_page(), "text/html; charset=utf-8"};
    if (endpoint == DASHBOARD_PAGE) return Reply{200, dashboard_page(), "text/html; charset=utf-8"};
    // Any other endpoint gets a plain success object.
    return json_reply(200, {{"success", true}});
}

} // namespace fake_service
