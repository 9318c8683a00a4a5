/*
 * Sends HTTP requests through one reused libcurl easy handle per Client, with request bodies from
 * memory or an open file and replies buffered, capped or streamed to a sink. Client::send decides
 * who follows redirects: libcurl itself, or, for a request carrying the API token, a loop that
 * runs perform once per hop and refuses any hop to another origin. perform configures the handle
 * afresh and points libcurl's callbacks at a per-call Transfer that collects status, headers, body
 * and the first error. It then turns the outcome into a Response or an error text. The remaining
 * functions word statuses, parse JSON replies and shorten text for messages.
 */
#include "uploader/http.h"
#include "util/guarded.h"
#include "util/process.h"
#include "util/text.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fmt/core.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

using nlohmann::json;

namespace uploader::http {

namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Larger than libcurl's 64 KiB default: fewer reads and writes per upload, still small.
constexpr long UPLOAD_BUFFER_SIZE = 512 * 1024;
constexpr long RECEIVE_BUFFER_SIZE = 256 * 1024;

void global_init() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so it runs once per process; the Client constructor
    // calls this before creating its handle.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// ASCII-only case folding, independent of the locale, as header names need.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A header line must stay one line: a value with a line break would smuggle further headers.
bool valid_header(const std::pair<std::string, std::string>& h) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    // The name must also be non-empty and free of ':', which would end it early; the value may
    // hold colons.
    return !h.first.empty() && std::none_of(h.first.begin(), h.first.end(), bad) &&
           h.first.find(':') == std::string::npos &&
           std::none_of(h.second.begin(), h.second.end(), bad);
}

// One cap for both libcurl's own following and send's manual loop.
constexpr long MAX_REDIRECTS = 10;
// Its presence, in any letter case, switches send to checked redirects.
constexpr std::string_view TOKEN_HEADER = "X-Api-Token";

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    // Null: the body is collected in response.body under body_limit; set: each chunk goes to the
    // sink instead and no limit applies.
    const BodySink* sink = nullptr;
    Response response;
    // Null unless the request body is a file; file_offset is the next byte to send from it.
    const FileBody* file = nullptr;
    std::uint64_t file_offset = 0;
    std::string read_error; // why the request body could not be read
    std::string receive_error; // why the reply could not be taken in, worded in full
    bool sink_refused = false;
    // 0 means no limit.
    std::size_t body_limit = 0;
    // Redirects are followed by the caller: the body of a redirect reply is nobody's.
    bool drop_redirect_bodies = false;
    // Reset by each new head, so a 100 Continue head gives way to the final status.
    long head_status = 0; // of the latest response head
};

bool is_redirect_status(long status) {
    return status >= 300 && status <= 399;
}

// Runs a callback's body so that nothing it throws passes through libcurl: the exception's
// words go to `keep` and libcurl gets `abort`, which ends the transfer with an error.
template <class Body, class Abort, class Keep>
auto within_transfer(Body&& body, Abort abort, Keep&& keep) noexcept {
    using Result = decltype(body());
    // catch_at_boundary runs the body and, if it throws, the handler, whose value becomes the
    // callback's result; keep is guarded itself because formatting its words can throw too.
    return catch_at_boundary(body, [&](std::string_view words) noexcept -> Result {
        try {
            keep(words);
        } catch (...) {
            // Without its words the transfer still fails, with libcurl's own.
            log_escaped_exception("an HTTP transfer");
        }
        return abort;
    });
}

std::size_t take_body(char* data, std::size_t n, Transfer* t) {
    // In manual mode a 3xx that has a Location is discarded: returning n tells libcurl the bytes
    // were taken. A 3xx without Location is the final reply and keeps its body.
    if (t->drop_redirect_bodies && is_redirect_status(t->head_status) &&
        t->response.header("Location"))
        return n;
    if (t->sink == nullptr) {
        std::string& body = t->response.body;
        // body never grows past body_limit, so the subtraction cannot underflow. With limit 100,
        // 90 held and 20 arriving, 10 are kept, body_cut_at becomes 100 and the transfer stops.
        if (t->body_limit != 0 && n > t->body_limit - body.size()) {
            // Reading on would only fill memory: the transfer stops here.
            body.append(data, t->body_limit - body.size());
            t->response.body_cut_at = t->body_limit;
            // perform returns the cut body as a Response because body_cut_at is set; parse_json
            // reports the cut.
            return CURL_WRITEFUNC_ERROR;
        }
        body.append(data, n);
        return n;
    }
    // A false from the sink stops the transfer; perform words it as stopped by its receiver.
    if (!(*t->sink)(std::string_view(data, n))) {
        t->sink_refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl passes an item size and a count; their product is the chunk length.
    return within_transfer(
        [&] { return take_body(data, size * count, t); }, std::size_t{CURL_WRITEFUNC_ERROR},
        [t](std::string_view words) {
            t->receive_error = fmt::format("error reading response body: {}", words);
        });
}

std::size_t take_header(std::string_view line, Transfer* t) {
    const std::size_t n = line.size();
    // The length is taken before the line break is trimmed; returning it in full tells libcurl the
    // whole line was handled.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response head (after a redirect or an interim reply): start over.
        t->response.headers.clear();
        t->head_status = 0;
        // "HTTP/1.1 301 Moved Permanently" gives 301; an unreadable code leaves 0.
        std::vector<std::string_view> words = split_whitespace(line);
        if (words.size() >= 2)
            std::from_chars(words[1].data(), words[1].data() + words[1].size(), t->head_status);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        // Leading spaces and tabs of the value are dropped; trailing ones stay. The blank line
        // that ends a head has no colon and is skipped.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        std::string_view name = line.substr(0, colon);
        t->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return within_transfer([&] { return take_header(std::string_view(data, size * count), t); },
                           std::size_t{CURL_WRITEFUNC_ERROR},
                           [t](std::string_view words) {
                               t->receive_error =
                                   fmt::format("error reading response headers: {}", words);
                           });
}

// Streams the file body with pread, so a rewind for a redirect is only an offset.
std::size_t give_file(char* buffer, std::size_t want, Transfer* t) {
    // Clamped to what remains; returning 0 tells libcurl the body is complete.
    std::uint64_t left = t->file->size - t->file_offset;
    if (left < want) want = static_cast<std::size_t>(left);
    if (want == 0) return 0;
    while (true) {
        // pread leaves the descriptor's file position alone; the offset lives only in the
        // Transfer.
        ssize_t got = ::pread(t->file->fd.get(), buffer, want, static_cast<off_t>(t->file_offset));
        // An interrupted read is retried rather than ending the upload.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            t->read_error = errno_text(errno);
            return CURL_READFUNC_ABORT;
        }
        if (got == 0) {
            // The file shrank after it was sized: the promised length can no longer be sent.
            t->read_error = "the file became shorter while it was being sent";
            return CURL_READFUNC_ABORT;
        }
        t->file_offset += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return within_transfer([&] { return give_file(buffer, size * count, t); },
                           std::size_t{CURL_READFUNC_ABORT},
                           [t](std::string_view words) { t->read_error = words; });
}

int rewind_file(curl_off_t offset, int origin, Transfer* t) {
    // Only an absolute offset within the file can be honoured; anything else answers CANTSEEK.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->file->size)
        return CURL_SEEKFUNC_CANTSEEK;
    t->file_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // An exception here fails the transfer outright with SEEKFUNC_FAIL.
    return within_transfer([&] { return rewind_file(offset, origin, t); }, int{CURL_SEEKFUNC_FAIL},
                           [t](std::string_view words) { t->read_error = words; });
}

bool carries_token(const Request& request) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto& h) { return ascii_iequals(h.first, TOKEN_HEADER); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port (the scheme's default when none is given), lower-case.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
    std::string text() const { return fmt::format("{}://{}:{}", scheme, host, port); }
};

// A URL that curl's parser refuses, or one lacking a scheme, host or port, has no origin, and send
// then treats the hop as foreign.
std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
            return std::nullopt;
        std::string out(text);
        curl_free(text);
        // Lower-cased in ASCII so that letter case in scheme or host never makes two origins
        // differ.
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an https address with and without :443 has
    // the same origin.
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

} // namespace

// Keeps libcurl's type out of the header; the pointer is null when curl_easy_init failed, which
// perform reports.
struct Client::Handle {
    CurlPtr curl;
};

std::expected<FileBody, std::string> open_file_body(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO or device from blocking the open; such files are then refused as not
    // regular.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // The size is fixed here; give_file fails the upload if the file later shrinks.
    return FileBody{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Request json_request(std::string method, std::string url, const json& body) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    // Compact output; invalid UTF-8 in strings is replaced rather than thrown on.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

Request api_request(std::string method, std::string url, std::string_view token, const json& body) {
    Request r = json_request(std::move(method), std::move(url), body);
    r.headers.emplace_back(TOKEN_HEADER, std::string(token));
    // API replies are buffered only up to API_BODY_LIMIT, so an oversized reply is cut rather than
    // filling memory.
    r.body_limit = API_BODY_LIMIT;
    return r;
}

std::optional<std::string> Response::header(std::string_view name) const {
    // The first header of that name in any letter case; only the latest response head's headers
    // are held.
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

Client::Client(std::chrono::seconds stall_limit, std::filesystem::path ca_file)
    : handle_(std::make_unique<Handle>()), stall_limit_(stall_limit), ca_file_(std::move(ca_file)) {
    // A failed curl_easy_init leaves the handle null rather than throwing.
    global_init();
    handle_->curl.reset(curl_easy_init());
}

Client::~Client() = default;

std::expected<Response, std::string> Client::send(const Request& request) {
    // An empty sink: the reply body is collected in the Response.
    return send(request, BodySink{});
}

std::expected<Response, std::string> Client::send(const Request& request, const BodySink& sink) {
    // Without the token, or when redirects are not wanted, one perform does everything, and
    // libcurl follows redirects itself if the request asks.
    if (!request.follow_redirects || !carries_token(request))
        return perform(request, request.url, sink, nullptr);

    // The token goes only where the request was addressed: each redirect is looked at before
    // it is followed, so nothing is ever sent to another origin.
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
        std::string next;
        // next is set only for a 3xx that names a Location; anything else is the final answer and
        // is returned as it is, errors included.
        auto response = perform(request, url, sink, &next);
        if (!response || next.empty()) return response;
        auto from = origin_of(url);
        auto to = origin_of(next);
        // Ports count too, and a hop whose origin cannot be read is treated as foreign.
        if (!from || !to || *from != *to)
            return std::unexpected(fmt::format(
                "error following redirect: the reply {} points to {}, not to {}; a request that "
                "carries the API token is sent nowhere else",
                status_line_text(response->status), to ? to->text() : excerpt(next, 100),
                from ? from->text() : excerpt(url, 100)));
        // Up to MAX_REDIRECTS hops are followed; a further redirect is an error. Each hop resends
        // the whole request, body included, with a fresh Transfer.
        if (redirects == MAX_REDIRECTS)
            return std::unexpected(
                fmt::format("error following redirect: more than {} redirects", MAX_REDIRECTS));
        url = std::move(next);
    }
}

std::expected<Response, std::string> Client::perform(const Request& request, const std::string& url,
                                                     const BodySink& sink,
                                                     std::string* redirect_to) {
    CURL* h = handle_->curl.get();
    if (h == nullptr) return std::unexpected(std::string("error building request: out of memory"));
    // Same handle for the whole flow: open connections are reused, options start afresh.
    curl_easy_reset(h);

    // Headers are checked before any option is set, so a bad header sends nothing.
    for (const auto& header : request.headers)
        if (!valid_header(header))
            return std::unexpected(
                fmt::format("error building request: invalid header `{}`", header.first));

    Transfer t;
    if (sink) t.sink = &sink;
    t.body_limit = request.body_limit;
    t.drop_redirect_bodies = redirect_to != nullptr;
    // libcurl writes its detailed message here; it is detached after the transfer because the
    // buffer lives on this stack frame.
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Addresses come from replies of the service: only web protocols, never file: or others.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl follows only in the plain case; in manual mode it stops at each 3xx so send can
    // inspect it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION,
                     request.follow_redirects && redirect_to == nullptr ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
    // A zero limit turns stall detection off.
    if (stall_limit_.count() > 0) {
        // Less than one byte a second, sustained for the limit: the transfer has stalled.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit_.count()));
    }

    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
        // POSTFIELDS keeps only the pointer, so the string must live until curl_easy_perform
        // returns, which the caller's request does. libcurl sends POST by default here, so only
        // other methods are named.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data());
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
        t.file = file;
        // UPLOAD makes the default method PUT, and the length announced is the size taken at open.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file->size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_SIZE);
        if (request.method != "PUT")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        // NOBODY is how libcurl sends HEAD and expects no body back.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    SlistPtr headers;
    auto add_header = [&](const std::string& line) {
        // Appending keeps the list's head; the first append creates it.
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        // On null the list built so far stays owned by headers and is freed.
        if (head == nullptr) return false;
        if (!headers) headers.reset(head);
        return true;
    };
    for (const auto& [name, value] : request.headers)
        if (!add_header(fmt::format("{}: {}", name, value)))
            return std::unexpected(std::string("error building request: out of memory"));
    // The body follows the head at once; no "Expect: 100-continue" round trip.
    if (!add_header("Expect:"))
        return std::unexpected(std::string("error building request: out of memory"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // A stop at body_limit is not an error: the truncated Response is returned, marked by
    // body_cut_at. Otherwise the first recorded cause wins, in order: request body read, reply
    // intake, sink refusal, then libcurl's own message.
    if (rc != CURLE_OK && t.response.body_cut_at == 0) {
        if (!t.read_error.empty())
            return std::unexpected(fmt::format("error sending request body: {}", t.read_error));
        if (!t.receive_error.empty()) return std::unexpected(std::move(t.receive_error));
        if (t.sink_refused)
            return std::unexpected(std::string("error reading response body: the transfer was "
                                               "stopped by its receiver"));
        std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        return std::unexpected(fmt::format("error sending request: {}", detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<std::uint16_t>(status);
    // The next address is read only in manual mode and only for a 3xx; libcurl gives none when no
    // Location came.
    if (redirect_to != nullptr && is_redirect_status(status)) {
        char* location = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            *redirect_to = location;
    }
    return std::move(t.response);
}

std::expected<Response, std::string> Client::download(const Request& request,
                                                      const std::filesystem::path& to) {
    // Created owner-only and truncated, so an existing file at `to` is overwritten.
    UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(
            fmt::format("error creating {}: {}", to.string(), errno_text(errno)));
    std::string write_error;
    BodySink sink = [&](std::string_view chunk) {
        auto written = write_all(fd.get(), chunk);
        if (!written) write_error = written.error();
        return written.has_value();
    };
    auto response = send(request, sink);
    std::string close_error;
    if (::close(fd.release()) != 0) close_error = errno_text(errno);
    // The file is removed on any failure and also on a non-success status, so only a successful
    // reply's body remains at `to`.
    if (!response || !response->is_success() || !write_error.empty() || !close_error.empty()) {
        std::error_code ec;
        std::filesystem::remove(to, ec);
    }
    // A write error wins over a close error; a close error is reported only when the request
    // succeeded, otherwise the request's own error is returned.
    if (!write_error.empty() || (response && !close_error.empty()))
        return std::unexpected(fmt::format("error writing {}: {}", to.string(),
                                           write_error.empty() ? close_error : write_error));
    return response;
}

std::string_view reason_phrase(std::uint16_t status) {
    // Standard reason phrases; an unlisted code gives an empty view.
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return {};
    }
}

std::string status_line_text(std::uint16_t status) {
    std::string_view reason = reason_phrase(status);
    // 404 gives "404 Not Found"; an unlisted 299 gives just "299".
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string status_error(std::uint16_t status) {
    // Every status below 500 is called a client error here.
    const char* kind = status < 500 ? "client" : "server";
    return fmt::format("HTTP status {} error ({})", kind, status_line_text(status));
}

std::expected<json, std::string> parse_json(const Response& response) {
    // A cut body is reported before parsing, since its JSON is incomplete.
    if (response.body_cut_at != 0)
        return std::unexpected(fmt::format(
            "error reading response body: the body is larger than {} bytes", response.body_cut_at));
    try {
        return json::parse(response.body);
    } catch (const json::exception& e) {
        // The parser's message quotes the text it last read, which can be long.
        return std::unexpected(fmt::format("error decoding response body: {}", excerpt(e.what())));
    }
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    // Text within the limit is only made valid UTF-8.
    if (text.size() <= max_bytes) return utf8_lossy(text);
    // Replacing invalid bytes never shortens the text: more than max_bytes stay.
    std::string out = utf8_lossy(text.substr(0, max_bytes + 4));
    std::size_t cut = max_bytes;
    // Back to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut;
    out.resize(cut);
    return out + "…";
}

} // namespace uploader::http
