#include "auth.h"
#include "auth_callback.h"
#include "loopback_client.h"
#include "test_app.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 164\r\nConnection: close\r\n"
    "\r\n<html><body style='font-family:system-ui;text-align:center;padding:60px'><h2>Signed "
    "in!</h2><p>You can close this tab and return to Mavu Recorder.</p></body></html>";

const std::string AUTH_SUCCESS = "window.__onAuthSuccess && window.__onAuthSuccess()";

// The callback server on a port of its own, stopped at the end of the test.
class CallbackServer {
public:
    explicit CallbackServer(App& app) : listener_(*bind_loopback_listener(0)) {
        port = *local_port(listener_.get());
        thread_ = std::thread([&app, fd = listener_.get()] { serve_auth_callbacks(app, fd); });
    }
    ~CallbackServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    UniqueFd listener_;
    std::thread thread_;
};

// Sends the bytes in one write (none: the client closes its sending side) and reads the reply.
std::string exchange(std::uint16_t port, const std::string& request) {
    UniqueFd fd = connect_to(port);
    if (request.empty())
        ::shutdown(fd.get(), SHUT_WR);
    else
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_to_end(fd.get());
}

std::optional<std::string> credentials_text() {
    std::ifstream in(auth::credentials_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> logs_since(std::size_t count) {
    auto logs = get_logs();
    return {logs.begin() + static_cast<std::ptrdiff_t>(count), logs.end()};
}

struct Session {
    std::optional<std::string> token, workspace_id, name;
    bool operator==(const Session&) const = default;
};

Session session_of(TestApp& t) {
    AuthInfo a = t.state.session.get();
    return {a.token, a.workspace_id, a.name};
}

std::string deep_link(const std::string& query) {
    return "mavu://auth?" + query;
}

} // namespace

TEST(AuthCallbackServer, RequestTable) {
    struct Case {
        const char* name;
        std::string request;
        Session session;                 // afterwards
        std::optional<std::string> file; // the credentials file afterwards
        std::vector<std::string> logs;   // lines logged
    };
    const std::string demo_file = R"({"token":"mv_abc","workspace_id":"ws1","name":"Demo User"})";
    const std::string demo_log = "[Mavu] Auth received for workspace: ws1 (user: Demo User)";
    const std::vector<Case> cases = {
        {"named sign-in, any path",
         "GET /some/path?token=mv_abc&workspaceId=ws1&name=Demo%20User HTTP/1.1\r\nHost: "
         "127.0.0.1\r\n\r\n",
         {"mv_abc", "ws1", "Demo User"},
         demo_file,
         {demo_log}},
        {"plus is a space, %2B a plus",
         "GET /?token=mv_a%2Bb&workspaceId=ws1&name=Demo+User HTTP/1.1\r\n\r\n",
         {"mv_a+b", "ws1", "Demo User"},
         R"({"token":"mv_a+b","workspace_id":"ws1","name":"Demo User"})",
         {demo_log}},
        {"empty name is no name",
         "GET /?token=mv_abc&workspaceId=ws1&name= HTTP/1.1\r\n\r\n",
         {"mv_abc", "ws1", std::nullopt},
         R"({"token":"mv_abc","workspace_id":"ws1","name":null})",
         {"[Mavu] Auth received for workspace: ws1 (user: )"}},
        {"empty token value counts as present",
         "GET /?token=&workspaceId=ws1 HTTP/1.1\r\n\r\n",
         {"", "ws1", std::nullopt},
         R"({"token":"","workspace_id":"ws1","name":null})",
         {"[Mavu] Auth received for workspace: ws1 (user: )"}},
        {"token given twice: the second wins",
         "GET /?token=mv_first&workspaceId=ws1&token=mv_abc&name=Demo%20User HTTP/1.1\r\n\r\n",
         {"mv_abc", "ws1", "Demo User"},
         demo_file,
         {demo_log}},
        {"invalid UTF-8 is replaced",
         "GET /?token=mv_abc&workspaceId=ws%FF1&name=%C3%28 HTTP/1.1\r\n\r\n",
         {"mv_abc",
          "ws\xEF\xBF\xBD"
          "1",
          "\xEF\xBF\xBD("},
         "{\"token\":\"mv_abc\",\"workspace_id\":\"ws\xEF\xBF\xBD"
         "1\",\"name\":\"\xEF\xBF\xBD(\"}",
         {"[Mavu] Auth received for workspace: ws\xEF\xBF\xBD"
          "1 (user: \xEF\xBF\xBD()"}},
        {"bare request line without CRLF",
         "GET /?token=mv_abc&workspaceId=ws1&name=Demo%20User",
         {"mv_abc", "ws1", "Demo User"},
         demo_file,
         {demo_log}},
        {"only token", "GET /?token=mv_abc HTTP/1.1\r\n\r\n", {}, std::nullopt, {}},
        {"keys are case-sensitive",
         "GET /?Token=mv_abc&workspaceid=ws1 HTTP/1.1\r\n\r\n",
         {},
         std::nullopt,
         {}},
        {"empty connection", "", {}, std::nullopt, {}},
        {"a line with one word", "GET\r\n\r\n", {}, std::nullopt, {}},
        {"query on the second line only",
         "GET\r\n/?token=mv_abc&workspaceId=ws1\r\n",
         {},
         std::nullopt,
         {}},
        {"target that is not a URL",
         "GET [/?token=mv_abc&workspaceId=ws1 HTTP/1.1\r\n\r\n",
         {},
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        sign_in_started(t.app);
        CallbackServer server(t.app);
        std::size_t logged = get_logs().size();

        EXPECT_EQ(exchange(server.port, c.request), REPLY);
        EXPECT_EQ(session_of(t), c.session);
        EXPECT_EQ(credentials_text(), c.file);
        auto lines = logs_since(logged);
        EXPECT_EQ(lines, c.logs);
        for (const auto& line : lines)
            EXPECT_EQ(line.find("mv_"), std::string::npos) << line;
    }
}

// Browsers send some characters of a query raw although the URL grammar reserves them; both
// roads take them as they are meant, and an escape that is not one stays as it was written.
TEST(SignInUrls, RawCharactersAsBrowsersSendThem) {
    struct Case {
        const char* name;
        std::string query;
        Session session;
    };
    const std::vector<Case> cases = {
        {"| ^ [ ] raw",
         "token=mv_a|b^c&workspaceId=[ws]1&name=Demo",
         {"mv_a|b^c", "[ws]1", "Demo"}},
        {"{ } raw beside valid escapes",
         "token=mv_{x}%7C&workspaceId=ws1&name=Demo%20User{}",
         {"mv_{x}|", "ws1", "Demo User{}"}},
        {"a lone % at the end, and before a plus",
         "token=mv_abc&workspaceId=ws1&name=100%+off%",
         {"mv_abc", "ws1", "100% off%"}},
        {"invalid escapes stay as written",
         "token=mv_a%zzb&workspaceId=ws%2&name=%4",
         {"mv_a%zzb", "ws%2", "%4"}},
        {"a raw key beside the real ones",
         "x[]={}&token=mv_abc&workspaceId=ws1",
         {"mv_abc", "ws1", std::nullopt}},
    };
    for (const auto& c : cases) {
        for (bool deep : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (deep ? " (deep link)" : " (callback server)"));
            TestApp t;
            sign_in_started(t.app);
            if (deep) {
                on_deep_link_url(t.app, nlohmann::json{deep_link(c.query)}.dump());
            } else {
                CallbackServer server(t.app);
                const std::string request = "GET /callback?" + c.query + " HTTP/1.1\r\n\r\n";
                EXPECT_EQ(exchange(server.port, request), REPLY);
            }
            EXPECT_EQ(session_of(t), c.session);
        }
    }
}

TEST(AuthCallbackServer, CompletedSignInClosesAuthAndWakesToolbarInOrder) {
    TestApp t;
    t.shell.add_window("auth");
    t.shell.add_window("toolbar");
    t.state.session.set(AuthInfo{"mv_old", "ws_old", "Old Name"});
    sign_in_started(t.app);
    CallbackServer server(t.app);

    EXPECT_EQ(exchange(server.port, "GET /?token=mv_new&workspaceId=ws2 HTTP/1.1\r\n\r\n"), REPLY);

    EXPECT_EQ(session_of(t), (Session{"mv_new", "ws2", std::nullopt}));
    EXPECT_EQ(t.shell.calls(),
              (std::vector<std::string>{"close:auth", "show:toolbar", "focus:toolbar",
                                        "eval:toolbar:" + AUTH_SUCCESS}));
}

TEST(AuthCallbackServer, SilentClientIsCutOffWhileALaterRequestIsServed) {
    TestApp t;
    t.config.timings.loopback_read_timeout = 200ms;
    sign_in_started(t.app);
    CallbackServer server(t.app);

    UniqueFd idle = connect_to(server.port);
    std::string later =
        exchange(server.port, "GET /?token=mv_abc&workspaceId=ws1 HTTP/1.1\r\n\r\n");

    EXPECT_EQ(read_to_end(idle.get()), REPLY);
    EXPECT_EQ(later, REPLY);
    EXPECT_EQ(session_of(t), (Session{"mv_abc", "ws1", std::nullopt}));
}

TEST(AuthCallbackServer, PortInUseLogsTheBindErrorAndEndsTheThread) {
    TestApp t;
    auto holder = bind_loopback_listener(0);
    ASSERT_TRUE(holder.has_value());
    t.config.auth_callback_port = *local_port(holder->get());

    run_auth_callback_server(t.app); // returns instead of serving

    auto logs = get_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(),
              "ERR: [Mavu] Auth callback server failed to bind: Address already in use");
}

TEST(DeepLink, PayloadTable) {
    struct Case {
        const char* name;
        std::string payload;
        Session session;
        std::vector<std::string> logs;
    };
    const std::string first = deep_link("token=mv_one&workspaceId=ws1&name=One");
    const std::string second = deep_link("token=mv_two&workspaceId=ws2&name=Two");
    const std::vector<Case> cases = {
        {"two URLs: both handled in order, the second wins",
         nlohmann::json{first, second}.dump(),
         {"mv_two", "ws2", "Two"},
         {"[Mavu] Auth received for workspace: ws1 (user: One)",
          "[Mavu] Auth received for workspace: ws2 (user: Two)"}},
        {"a number and a non-URL are skipped",
         nlohmann::json{42, "not a url", second}.dump(),
         {"mv_two", "ws2", "Two"},
         {"[Mavu] Auth received for workspace: ws2 (user: Two)"}},
        {"only a number and a non-URL", R"([42, "not a url"])", {}, {}},
        {"not a list", nlohmann::json(first).dump(), {}, {}},
        {"an object", nlohmann::json{{"url", first}}.dump(), {}, {}},
        {"not JSON", first, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        sign_in_started(t.app);
        std::size_t logged = get_logs().size();

        on_deep_link_url(t.app, c.payload);

        EXPECT_EQ(session_of(t), c.session);
        EXPECT_EQ(logs_since(logged), c.logs);
    }
}

TEST(PendingSignIn, CallbacksCountOnlyWhileTheUserIsSigningIn) {
    TestApp t;
    auto now = std::chrono::steady_clock::time_point{};
    set_sign_in_clock([&now] { return now; });
    const std::string ignored =
        "[Mavu] Ignored an unexpected sign-in callback: no sign-in is in progress";
    auto callback = [&](const std::string& token) {
        std::size_t logged = get_logs().size();
        on_deep_link_url(t.app,
                         nlohmann::json{deep_link("token=" + token + "&workspaceId=ws")}.dump());
        auto lines = logs_since(logged);
        return lines.size() == 1 && lines[0] != ignored;
    };
    auto open_auth = [&] {
        sign_in_started(t.app);
        t.shell.add_window("auth");
    };
    auto close_auth = [&] {
        sign_in_window_closed(t.app);
        t.shell.user_closes("auth");
    };

    // Nobody asked to sign in: nothing is stored.
    EXPECT_FALSE(callback("mv_forged"));
    EXPECT_EQ(get_logs().back(), ignored);
    EXPECT_EQ(session_of(t), Session{});
    EXPECT_EQ(credentials_text(), std::nullopt);

    open_auth();
    EXPECT_TRUE(callback("mv_1"));
    EXPECT_FALSE(callback("mv_again")) << "a completed sign-in takes no second callback";
    EXPECT_EQ(session_of(t).token, "mv_1");

    open_auth();
    now += 2h; // the window is still open
    EXPECT_TRUE(callback("mv_2"));

    open_auth();
    close_auth();
    now += 9min + 59s; // finishing in the browser
    EXPECT_TRUE(callback("mv_3"));

    open_auth();
    close_auth();
    now += 10min;
    EXPECT_FALSE(callback("mv_late"));
    EXPECT_EQ(session_of(t).token, "mv_3");

    open_auth(); // a new sign-in renews it
    EXPECT_TRUE(callback("mv_4"));

    // Opening the sign-in again while a grace period runs starts a fresh sign-in.
    open_auth();
    close_auth();
    now += 9min;
    sign_in_started(t.app);
    sign_in_window_closed(t.app);
    now += 9min;
    EXPECT_TRUE(callback("mv_5"));
    set_sign_in_clock(nullptr);
}
