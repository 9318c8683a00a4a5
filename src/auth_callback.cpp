#include "auth_callback.h"

#include "app.h"
#include "auth.h"
#include "log.h"
#include "page_calls.h"
#include "util/mutex.h"
#include "util/net.h"
#include "util/process.h"
#include "util/text.h"
#include "util/url.h"
#include "window_labels.h"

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

constexpr std::size_t REQUEST_LIMIT = 4096;

// ---- The pending sign-in ----------------------------------------------------------------------

// The callback port is reachable by every page in the user's browser, so a callback is only
// taken while a sign-in that the user started is under way; otherwise any site could sign the
// program into a workspace of its own choosing.
struct PendingSignIn {
    bool pending = false;
    // While the sign-in window is not open, callbacks are accepted until then.
    Clock::time_point deadline{};
};

Mutex<PendingSignIn> SIGN_IN;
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
    (void)auth::save_credentials_with_name(sign_in.token, sign_in.workspace_id, name);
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

// One delivery of callback URLs (the server's one, or a deep link's list) completes the pending
// sign-in at most once; within it, each sign-in is applied in order, so the last one wins.
void handle_auth_urls(App& app, const std::vector<boost::urls::url_view>& urls) {
    std::vector<SignIn> sign_ins;
    for (const auto& url : urls)
        if (auto s = sign_in_from(url)) sign_ins.push_back(std::move(*s));
    if (sign_ins.empty()) return;
    if (!take_pending_sign_in(app)) {
        log_info("[Mavu] Ignored an unexpected sign-in callback: no sign-in is in progress");
        return;
    }
    for (const auto& s : sign_ins)
        complete_sign_in(app, s);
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

void serve_connection(App& app, int fd) {
    // A client that connects and sends nothing must not hold the one-at-a-time server.
    set_io_timeouts(fd, app.config.timings.loopback_read_timeout);

    // One read is the whole request; a read error or the time-out counts as nothing read.
    std::string buffer(REQUEST_LIMIT, '\0');
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);

    if (auto target = request_target(utf8_lossy(buffer))) {
        if (auto url = parse_browser_url("http://localhost" + *target))
            handle_auth_urls(app, {*url});
    }
    send_all(fd, REPLY_HEAD);
    send_all(fd, REPLY_BODY);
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
        serve_connection(app, conn.get());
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
    handle_auth_urls(app, {url});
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
    handle_auth_urls(app, std::vector<boost::urls::url_view>(urls.begin(), urls.end()));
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
