// The HTTP client of the program (libcurl): the service API, uploads to presigned storage URLs
// and downloads such as the update feed's files.
//
// A Client belongs to one flow (a content creation, an upload run, an update check) and is
// dropped at its end. It uses libcurl's defaults: TLS with the system's certificates, the
// system's proxy variables (http_proxy, https_proxy, no_proxy), no retries, and no time-outs but
// an optional stall limit: a transfer that moves no bytes for that long fails, so a service that
// stops answering cannot hold a flow forever. Requests block the calling thread; every call of a
// flow runs on that flow's task.
//
// The session's API token never leaves the service: a request that carries "X-Api-Token"
// follows a redirect only within its own origin (scheme, host and port, so never from https to
// http), keeping its method and body; a redirect anywhere else is not followed and fails the
// request before anything is sent there. Requests without the token follow redirects as
// libcurl does.
#pragma once

#include "util/process.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace uploader::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A file sent as a request body, streamed from disk. Opened by the caller, so a missing or
// unreadable file fails where the caller reads it, before anything is sent.
struct FileBody {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens a regular file for streaming; the error is the system's text. Opening never waits, so a
// path that names a FIFO fails at once instead of blocking until a writer comes.
std::expected<FileBody, std::string> open_file_body(const std::filesystem::path& path);

// No body, bytes held in memory, or a file streamed from disk. A body's length is always known
// up front and sent as "Content-Length".
using Body = std::variant<std::monostate, std::string, FileBody>;

// Replies of the service API are small JSON documents; no more of one is read into memory.
inline constexpr std::size_t API_BODY_LIMIT = 1 << 20;

struct Request {
    std::string method = "GET"; // GET, POST, PUT, PATCH, ...
    std::string url;
    Headers headers;
    Body body;
    bool follow_redirects = true; // at most 10, http and https only
    // The most bytes of the reply body kept in memory; 0: no limit. See Response::body_cut_at.
    std::size_t body_limit = 0;
};

// A request with a JSON body (keys in ascending byte order, as `json` keeps them) and the
// content type application/json.
Request json_request(std::string method, std::string url, const nlohmann::json& body);

// The same, authenticated for the service API with the "X-Api-Token" header, its reply body
// read up to API_BODY_LIMIT.
Request api_request(std::string method, std::string url, std::string_view token,
                    const nlohmann::json& body);

struct Response {
    std::uint16_t status = 0;
    Headers headers;  // as received, names in their original case
    std::string body; // empty when the body went to a sink
    // Nonzero when the body was longer than the request's limit: reading stopped at this many
    // bytes, which `body` holds. The status and headers are whole; parse_json fails.
    std::size_t body_cut_at = 0;

    bool is_success() const { return status >= 200 && status <= 299; }
    bool is_error() const { return status >= 400 && status <= 599; }
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// Receives the response body as it arrives; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

class Client {
public:
    // A stall limit of zero: none. `ca_file`, for tests only: a PEM file of the certificate
    // authorities to trust instead of the system's.
    explicit Client(std::chrono::seconds stall_limit = std::chrono::seconds::zero(),
                    std::filesystem::path ca_file = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole reply into Response::body (up to the request's
    // body limit). Any status is a response; only a transport failure (connection, TLS, DNS, a
    // malformed URL, a refused protocol) or a redirect that the token may not follow is an
    // error, worded by the client.
    std::expected<Response, std::string> send(const Request& request);
    // The same, handing the body to the sink instead of keeping it.
    std::expected<Response, std::string> send(const Request& request, const BodySink& sink);
    // The same, writing the body to a new file at `to` (replaced if it exists). On a transport
    // failure or a non-success status the partial file is removed.
    std::expected<Response, std::string> download(const Request& request,
                                                  const std::filesystem::path& to);

private:
    struct Handle;
    // One exchange with `url`, without following redirects when `redirect_to` is given: then it
    // receives the address a redirect reply points to (empty when the reply is none).
    std::expected<Response, std::string> perform(const Request& request, const std::string& url,
                                                 const BodySink& sink, std::string* redirect_to);
    std::unique_ptr<Handle> handle_;
    std::chrono::seconds stall_limit_;
    std::filesystem::path ca_file_;
};

// The standard reason phrase of a status ("Internal Server Error"); empty when it has none.
std::string_view reason_phrase(std::uint16_t status);
// "500 Internal Server Error", or the bare number for a status without a standard phrase.
std::string status_line_text(std::uint16_t status);
// The client's text for a failure status: "HTTP status server error (500 Internal Server
// Error)". The URL is left out: presigned URLs carry credentials.
std::string status_error(std::uint16_t status);
// The reply body as one JSON value, or the client's decoding error text; a body cut at its
// limit is an error.
std::expected<nlohmann::json, std::string> parse_json(const Response& response);

// A reply body (or any text) fit to quote in an error message: UTF-8 (invalid bytes replaced)
// and at most about `max_bytes` long, a cut marked with "…".
std::string excerpt(std::string_view text, std::size_t max_bytes = 300);

} // namespace uploader::http
