#include "session/auth_callback.h"

#include "app.h"
#include "session/auth.h"
#include "log.h"
#include "page_bridge/page_calls.h"
#include "util/guarded.h"
#include "util/mutex.h"
#include "util/net.h"
#include "util/process.h"
#include "util/text.h"
#include "util/url.h"
#include "window_labels.h"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fmt/core.h>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view REPLY_BODY =
    "<html><body style='font-family:system-ui;text-align:center;padding:60px'><h2>Signed "
    "in!</h2><p>You can close this tab and return to Mavu Recorder.</p></body></html>";
static_assert(REPLY_BODY.size() == 164);
constexpr std::string_view REPLY_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                        "Content-Length: 164\r\nConnection: close\r\n\r\n";

// The request line is read whole up to this length; a longer one gets a 431 page.
constexpr std::size_t REQUEST_LINE_LIMIT = 16 * 1024;
// How long, at most, a connection is drained after its reply before it is closed.
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};

// The page for a sign-in that reached the server but was not stored.
std::string failure_reply(std::string_view status, std::string_view reason) {
    std::string body = fmt::format(
        "<html><body style='font-family:system-ui;text-align:center;padding:60px'><h2>Sign-in "
        "failed</h2><p>{}</p><p>Return to Mavu Recorder and sign in again.</p></body></html>",
        reason);
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, body.size(), body);
}

// ---- The pending sign-in ----------------------------------------------------------------------

// The callback port is reachable by every page in the user's browser, so a callback is only
// taken while a sign-in that the user started is under way; otherwise any site could sign the
// program into a workspace of its own choosing.
struct PendingSignIn {
    bool pending = false;
    // While the sign-in window is not open, callbacks are accepted until then.
    Clock::time_point deadline{};
};

// Set by the sign-in window's opening and closing (its commands and close handler); taken by a
// callback on the callback server's thread or by a deep link. Its own lock.
Mutex<PendingSignIn> SIGN_IN;
// The clock of the sign-in deadlines; set only by tests, read with SIGN_IN's changes.
Mutex<SignInClock> SIGN_IN_CLOCK;

Clock::time_point sign_in_now() {
    SignInClock clock = SIGN_IN_CLOCK.get();
    return clock ? clock() : Clock::now();
}

// Takes the pending sign-in for a callback that carries one: true when it may complete.
bool take_pending_sign_in(App& app) {
    bool window_open = app.handle.window_exists(labels::AUTH);
    Clock::time_point now = sign_in_now();
    auto sign_in = SIGN_IN.lock();
    bool accepted = sign_in->pending && (window_open || now < sign_in->deadline);
    sign_in->pending = false;
    return accepted;
}

// ---- Callback URLs ----------------------------------------------------------------------------

struct SignIn {
    std::string token;
    std::string workspace_id;
    std::string name; // empty: none
};

// The sign-in a callback URL carries: form-encoded query pairs, exact keys, the last value of a
// key wins, an empty value counts. Nothing when token or workspaceId is missing.
std::optional<SignIn> sign_in_from(boost::urls::url_view url) {
    std::map<std::string, std::string, std::less<>> query;
    for (const auto& param : url.params(boost::urls::encoding_opts(true)))
        query[utf8_lossy(param.key)] = utf8_lossy(param.value);
    auto token = query.find("token");
    auto workspace = query.find("workspaceId");
    if (token == query.end() || workspace == query.end()) return std::nullopt;
    auto name = query.find("name");
    return SignIn{token->second, workspace->second, name == query.end() ? "" : name->second};
}

void complete_sign_in(App& app, const SignIn& sign_in) {
    log_info(fmt::format("[Mavu] Auth received for workspace: {} (user: {})", sign_in.workspace_id,
                         sign_in.name));
    std::optional<std::string> name;
    if (!sign_in.name.empty()) name = sign_in.name;

    // A failed save still leaves the user signed in until the program quits.
    if (auto saved = auth::save_credentials_with_name(sign_in.token, sign_in.workspace_id, name);
        !saved)
        log_error(fmt::format("[Mavu] Failed to save the credentials in {}: {}; the sign-in lasts "
                              "until the program quits",
                              auth::credentials_file().parent_path().string(), saved.error()));
    {
        auto session = app.state.session.lock();
        session->token = sign_in.token;
        session->workspace_id = sign_in.workspace_id;
        session->name = name;
    }
    if (app.handle.window_exists(labels::AUTH)) app.handle.close_window(labels::AUTH);
    if (app.handle.window_exists(labels::TOOLBAR)) {
        app.handle.show_window(labels::TOOLBAR);
        app.handle.focus_window(labels::TOOLBAR);
        page_calls::auth_success(app.handle);
    }
}

enum class Delivery {
    NoSignIn, // no URL carried token and workspaceId
    Stored,
    Refused, // no sign-in in progress
};

// One delivery of callback URLs (the server's one, or a deep link's list) completes the pending
// sign-in at most once; within it, each sign-in is applied in order, so the last one wins.
Delivery handle_auth_urls(App& app, const std::vector<boost::urls::url_view>& urls) {
    std::vector<SignIn> sign_ins;
    for (const auto& url : urls)
        if (auto s = sign_in_from(url)) sign_ins.push_back(std::move(*s));
    if (sign_ins.empty()) return Delivery::NoSignIn;
    if (!take_pending_sign_in(app)) {
        log_info("[Mavu] Ignored an unexpected sign-in callback: no sign-in is in progress");
        return Delivery::Refused;
    }
    for (const auto& s : sign_ins)
        complete_sign_in(app, s);
    return Delivery::Stored;
}

// ---- The callback server ----------------------------------------------------------------------

// The request target of the request line: its second word.
std::optional<std::string> request_target(std::string_view request) {
    std::vector<std::string> lines = split_lines(request);
    if (lines.empty()) return std::nullopt;
    std::vector<std::string_view> words = split_whitespace(lines.front());
    if (words.size() < 2) return std::nullopt;
    return std::string(words[1]);
}

// Whether the raw query of a target names the key (for targets that could not be parsed).
bool names_key(std::string_view target, std::string_view key) {
    std::size_t query = target.find('?');
    if (query == std::string_view::npos) return false;
    for (std::string_view pair : split_n(target.substr(query + 1), '&'))
        if (pair.substr(0, pair.find('=')) == key) return true;
    return false;
}

enum class LineEnd {
    LineFeed,  // the line is whole
    PeerDone,  // the client ended its sending: what came is all
    Silent,    // the time ran out, or the connection failed, before either
    OverLimit, // no line feed within the limit
};

struct RequestLine {
    std::string bytes; // as read: the line and maybe some of what follows it
    LineEnd end;
};

// Reads until the request line's line feed, the client's end of sending, the limit, or the
// read time-out (for the whole line: a client that trickles bytes cannot hold the server).
RequestLine read_request_line(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    RequestLine line{{}, LineEnd::Silent};
    char chunk[4096];
    while (line.bytes.size() < REQUEST_LINE_LIMIT) {
        if (!wait_readable(fd, deadline)) return line;
        std::size_t room = std::min(sizeof chunk, REQUEST_LINE_LIMIT - line.bytes.size());
        ssize_t got = ::recv(fd, chunk, room, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got < 0) return line;
        if (got == 0) {
            line.end = LineEnd::PeerDone;
            return line;
        }
        std::string_view fresh(chunk, static_cast<std::size_t>(got));
        line.bytes.append(fresh);
        if (fresh.find('\n') != std::string_view::npos) {
            line.end = LineEnd::LineFeed;
            return line;
        }
    }
    line.end = LineEnd::OverLimit;
    return line;
}

std::string signed_in_reply() {
    return fmt::format("{}{}", REPLY_HEAD, REPLY_BODY);
}

// Reads the request line, completes a sign-in it carries, and answers what became of it.
std::string take_callback(App& app, const RequestLine& line) {
    if (line.end == LineEnd::OverLimit) {
        log_info("[Mavu] Ignored a sign-in callback: its request line is too long");
        return failure_reply("431 Request Header Fields Too Large",
                             "The sign-in address was too long.");
    }
    std::optional<std::string> target = request_target(utf8_lossy(line.bytes));
    if (!target) return signed_in_reply();
    const bool has_token = names_key(*target, "token");
    const bool has_workspace = names_key(*target, "workspaceId");
    const bool carried = has_token && has_workspace;

    if (line.end == LineEnd::Silent) {
        // The line never ended: a part of a sign-in is never stored.
        if (!has_token && !has_workspace) return signed_in_reply();
        log_info("[Mavu] Ignored a sign-in callback: its request line did not arrive whole");
        return failure_reply("400 Bad Request", "The sign-in did not arrive whole.");
    }
    auto url = parse_browser_url("http://localhost" + *target);
    if (!url) {
        if (!carried) return signed_in_reply();
        log_info("[Mavu] Ignored a sign-in callback: its address is not a URL");
        return failure_reply("400 Bad Request", "The sign-in address could not be read.");
    }
    switch (handle_auth_urls(app, {*url})) {
    case Delivery::Refused:
        return failure_reply("403 Forbidden", "No sign-in was in progress in Mavu Recorder.");
    case Delivery::NoSignIn:
    case Delivery::Stored:
        break;
    }
    return signed_in_reply();
}

void serve_connection(App& app, int fd) {
    // A client that connects and sends nothing must not hold the one-at-a-time server.
    const auto timeout = app.config.timings.loopback_read_timeout;
    set_io_timeouts(fd, timeout);
    RequestLine line = read_request_line(fd, timeout);
    send_all(fd, take_callback(app, line));
    // A silent client has nothing to drain, one that ended its sending nothing more.
    if (!line.bytes.empty() && line.end != LineEnd::PeerDone)
        drain_before_close(fd, std::min(timeout, DRAIN_LIMIT));
}

} // namespace

void serve_auth_callbacks(App& app, int listener_fd) {
    AcceptBackoff backoff;
    while (true) {
        UniqueFd conn(::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            // The listener itself is gone (shut down or closed): nothing more will arrive.
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
            backoff.failed(errno);
            continue;
        }
        backoff.succeeded();
        // A connection that fails is closed; the server goes on with the next.
        catch_at_boundary([&] { serve_connection(app, conn.get()); },
                          [](std::string_view words) noexcept {
                              log_escape("an auth callback connection", words);
                          });
    }
}

void run_auth_callback_server(App& app) {
    std::uint16_t port = app.config.auth_callback_port;
    auto listener = bind_loopback_listener(port);
    if (!listener) {
        log_error(fmt::format("[Mavu] Auth callback server failed to bind: {}", listener.error()));
        return;
    }
    log_info(fmt::format("[Mavu] Auth callback listening on http://127.0.0.1:{}", port));
    serve_auth_callbacks(app, listener->get());
}

void handle_auth_url(App& app, boost::urls::url_view url) {
    (void)handle_auth_urls(app, {url});
}

void on_deep_link_url(App& app, const std::string& payload) {
    nlohmann::json list = nlohmann::json::parse(payload, nullptr, false);
    if (!list.is_array()) return;
    std::vector<boost::urls::url> urls;
    for (const auto& item : list) {
        if (!item.is_string()) continue;
        if (auto url = parse_browser_url(item.get_ref<const std::string&>()))
            urls.push_back(std::move(*url));
    }
    (void)handle_auth_urls(app, std::vector<boost::urls::url_view>(urls.begin(), urls.end()));
}

void sign_in_started(App& app) {
    Clock::time_point now = sign_in_now();
    auto sign_in = SIGN_IN.lock();
    sign_in->pending = true;
    // Should the window never open, or its close go unreported, the sign-in still lapses.
    sign_in->deadline = now + app.config.timings.sign_in_grace;
}

void sign_in_window_closed(App& app) {
    Clock::time_point now = sign_in_now();
    auto sign_in = SIGN_IN.lock();
    if (sign_in->pending) sign_in->deadline = now + app.config.timings.sign_in_grace;
}

void set_sign_in_clock(SignInClock clock) {
    SIGN_IN_CLOCK.set(std::move(clock));
}
