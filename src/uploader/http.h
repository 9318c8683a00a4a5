// The HTTP client of the program (libcurl): the service API, uploads to presigned storage URLs
// and downloads such as the update feed's files.
//
// A Client belongs to one flow (a content creation, an upload run, an update check) and is
// dropped at its end. It uses libcurl's defaults: TLS with the system's certificates, the
// system's proxy variables (http_proxy, https_proxy, no_proxy), no retries, and no time-outs but
// an optional stall limit: a transfer that moves no bytes for that long fails, so a service that
// stops answering cannot hold a flow forever. Requests block the calling thread; every call of a
// flow runs on that flow's task.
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

struct Request {
    std::string method = "GET"; // GET, POST, PUT, PATCH, ...
    std::string url;
    Headers headers;
    Body body;
    bool follow_redirects = true; // at most 10, http and https only
};

// A request with a JSON body (keys in ascending byte order, as `json` keeps them) and the
// content type application/json.
Request json_request(std::string method, std::string url, const nlohmann::json& body);

// The same, authenticated for the service API with the "X-Api-Token" header.
Request api_request(std::string method, std::string url, std::string_view token,
                    const nlohmann::json& body);

struct Response {
    std::uint16_t status = 0;
    Headers headers;  // as received, names in their original case
    std::string body; // empty when the body went to a sink

    bool is_success() const { return status >= 200 && status <= 299; }
    bool is_error() const { return status >= 400 && status <= 599; }
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// Receives the response body as it arrives; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

class Client {
public:
    // A stall limit of zero: none.
    explicit Client(std::chrono::seconds stall_limit = std::chrono::seconds::zero());
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole reply into Response::body. Any status is a
    // response; only a transport failure (connection, TLS, DNS, a malformed URL, a refused
    // protocol) is an error, worded by the client.
    std::expected<Response, std::string> send(const Request& request);
    // The same, handing the body to the sink instead of keeping it.
    std::expected<Response, std::string> send(const Request& request, const BodySink& sink);
    // The same, writing the body to a new file at `to` (replaced if it exists). On a transport
    // failure or a non-success status the partial file is removed.
    std::expected<Response, std::string> download(const Request& request,
                                                  const std::filesystem::path& to);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::chrono::seconds stall_limit_;
};

// The standard reason phrase of a status ("Internal Server Error"); empty when it has none.
std::string_view reason_phrase(std::uint16_t status);
// "500 Internal Server Error", or the bare number for a status without a standard phrase.
std::string status_line_text(std::uint16_t status);
// The client's text for a failure status: "HTTP status server error (500 Internal Server
// Error)". The URL is left out: presigned URLs carry credentials.
std::string status_error(std::uint16_t status);
// The reply body as one JSON value, or the client's decoding error text.
std::expected<nlohmann::json, std::string> parse_json(const Response& response);

} // namespace uploader::http
