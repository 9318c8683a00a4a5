/*
 * Checks the loopback HTTP server that receives sign-in callbacks, and the deep-link handler that
 * takes the same query, by looking at four results for each request: the reply bytes, the
 * in-memory session, the credentials file and the log lines added. CallbackServer binds a loopback
 * port the kernel picks and runs serve_auth_callbacks on its own thread. exchange plays the
 * browser: it writes the request in one of three ways and reads until the server closes. Each test
 * calls sign_in_started first so that a callback counts. Tests that replace the sign-in clock put
 * it back with set_sign_in_clock(nullptr) when they finish.
 */
#include "session/auth.h"
#include "session/auth_callback.h"
#include "loopback_client.h"
#include "test_app.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The exact bytes the server answers with when it stores a sign-in, or when the request carried no
// sign-in at all. Tests compare the whole string, so any change to this page's text or headers
// must be made here too. Connection: close means exchange reads until the server closes.
const std::string REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 164\r\nConnection: close\r\n"
    "\r\n<html><body style='font-family:system-ui;text-align:center;padding:60px'><h2>Signed "
    "in!</h2><p>You can close this tab and return to Mavu Recorder.</p></body></html>";

// The script the app evaluates in the toolbar after it stores a sign-in. The test shell records it
// as "eval:toolbar:" followed by this text.
const std::string AUTH_SUCCESS = "window.__onAuthSuccess && window.__onAuthSuccess()";

// The callback server on a port of its own, stopped at the end of the test.
class CallbackServer {
public:
    // Port 0 lets the kernel choose a free port, so test runs do not fight over a fixed number.
    // The real port is read back and stored in port.
    explicit CallbackServer(App& app) : listener_(*bind_loopback_listener(0)) {
        port = *local_port(listener_.get());
        // The thread captures app by reference and the descriptor by value, so the App must
        // outlive this object.
        thread_ = std::thread([&app, fd = listener_.get()] { serve_auth_callbacks(app, fd); });
    }
    // Shutting down the listening socket wakes the serving loop out of accept so it can end. It
    // has to come before join, or join would wait forever.
    ~CallbackServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    // Declared before thread_, so it is destroyed after it: the descriptor stays open until the
    // thread has been joined.
    UniqueFd listener_;
    std::thread thread_;
};

// The page of a sign-in that reached the server and was not stored.
std::string failed_reply(const std::string& status, const std::string& reason) {
    // The body is built first so that Content-Length can be its exact byte count, for example for
    // "The sign-in did not arrive whole." under status 400.
    std::string body = "<html><body style='font-family:system-ui;text-align:center;padding:60px'>"
                       "<h2>Sign-in failed</h2><p>" +
                       reason +
                       "</p><p>Return to Mavu Recorder and sign in again.</p></body></html>";
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Picks how exchange delivers a request, so the server's reading is tried with whole writes, an
// early end of input and many small reads.
enum class Send {
    OneWrite,  // all bytes in one write, the connection left open
    HalfClose, // one write, then the client ends its sending
    Packets,   // 100-byte pieces, a pause between them, the connection left open
};

// Sends the bytes (none: the client closes its sending side) and reads the reply; a connection
// that ends in an error instead of the server's close adds the error's text.
std::string exchange(std::uint16_t port, const std::string& request, Send how = Send::OneWrite) {
    // Every call opens a new connection; the server closes it after one reply.
    UniqueFd fd = connect_to(port);
    // TCP_NODELAY stops the kernel from merging the small writes. Together with the 1 ms pause,
    // the server sees many short reads. A 5,061-byte request goes out as 51 pieces: 50 of 100
    // bytes and one of 61.
    if (how == Send::Packets) {
        int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (std::size_t at = 0; at < request.size(); at += 100) {
            std::string piece = request.substr(at, 100);
            ::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(1ms);
        }
    } else if (!request.empty()) {
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    // An empty request or HalfClose sends end-of-input. The other modes keep the sending side
    // open, so the server must decide from what it has or from its read timeout.
    if (request.empty() || how == Send::HalfClose) ::shutdown(fd.get(), SHUT_WR);
    // Reads until the server closes (read returns 0). If the connection fails instead, the error
    // text is appended in angle brackets, so a reset shows up as a mismatch with the expected
    // reply.
    std::string reply;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) reply += std::string("<") + std::strerror(errno) + ">";
        return reply;
    }
}

// Returns nullopt when there is no file, which tells "nothing was written" apart from a file with
// contents.
std::optional<std::string> credentials_text() {
    std::ifstream in(auth::credentials_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// count must come from an earlier get_logs().size() on the same log, so only lines added since
// then are returned.
std::vector<std::string> logs_since(std::size_t count) {
    auto logs = get_logs();
    return {logs.begin() + static_cast<std::ptrdiff_t>(count), logs.end()};
}

// Mirrors the three optional fields of AuthInfo. The defaulted == lets a whole table row be
// compared at once, and {} means nothing was stored.
struct Session {
    std::optional<std::string> token, workspace_id, name;
    bool operator==(const Session&) const = default;
};

Session session_of(TestApp& t) {
    AuthInfo a = t.state.session.get();
    return {a.token, a.workspace_id, a.name};
}

// Builds a URL in the app's deep-link scheme for the deep-link handler.
std::string deep_link(const std::string& query) {
    return "mavu://auth?" + query;
}

} // namespace

// Each request is stored whole or not at all, and the page says which.
TEST(AuthCallbackServer, RequestTable) {
    // A row with session {} and file nullopt expects that nothing was stored. Rows that carry no
    // complete token-and-workspace pair get the normal REPLY and no log line. Only requests that
    // held a sign-in that could not be taken get a failure page.
    struct Case {
        const char* name;
        std::string request;
        Session session;                 // afterwards
        std::optional<std::string> file; // the credentials file afterwards
        std::vector<std::string> logs;   // lines logged
        Send how = Send::OneWrite;
        std::string reply = REPLY;
        bool signing_in = true; // false: the last sign-in the user started has lapsed
    };
    const std::string demo_file = R"({"token":"mv_abc","workspace_id":"ws1","name":"Demo User"})";
    const std::string demo_log = "[Mavu] Auth received for workspace: ws1 (user: Demo User)";
    // 5,003 bytes, long enough to cross many 100-byte pieces in the Packets case.
    const std::string long_token = "mv_" + std::string(5000, 't');
    const std::string long_name(5000, 'n');
    // The reply when a request line stops without a line end and the client then stays silent
    // until the read timeout.
    const std::string cut = failed_reply("400 Bad Request", "The sign-in did not arrive whole.");
    // For the two limit rows, the prefix up to "x=" is 37 bytes. Adding 16,337 x's, " HTTP/1.1" (9
    // bytes) and "\n" makes exactly 16,384 bytes, which is accepted. One more x makes 16,385,
    // which draws the 431 reply.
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
        {"bare request line without CRLF, then the client ends its sending",
         "GET /?token=mv_abc&workspaceId=ws1&name=Demo%20User",
         {"mv_abc", "ws1", "Demo User"},
         demo_file,
         {demo_log},
         Send::HalfClose},
        {"bare request line without CRLF, then silence",
         "GET /?token=mv_abc&workspaceId=ws1&name=Demo%20User",
         {},
         std::nullopt,
         {"[Mavu] Ignored a sign-in callback: its request line did not arrive whole"},
         Send::OneWrite,
         cut},
        {"a line cut before its sign-in, then silence",
         "GET /?name=Demo&tok",
         {},
         std::nullopt,
         {},
         Send::OneWrite},
        {"long token, workspace first, in many packets",
         "GET /?workspaceId=ws1&token=" + long_token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         {long_token, "ws1", std::nullopt},
         R"({"token":")" + long_token + R"(","workspace_id":"ws1","name":null})",
         {"[Mavu] Auth received for workspace: ws1 (user: )"},
         Send::Packets},
        {"long name in one write",
         "GET /?token=mv_abc&workspaceId=ws1&name=" + long_name + " HTTP/1.1\r\n\r\n",
         {"mv_abc", "ws1", long_name},
         R"({"token":"mv_abc","workspace_id":"ws1","name":")" + long_name + R"("})",
         {"[Mavu] Auth received for workspace: ws1 (user: " + long_name + ")"}},
        {"a line just within the limit",
         "GET /?token=mv_abc&workspaceId=ws1&x=" + std::string(16384 - 47, 'x') + " HTTP/1.1\n",
         {"mv_abc", "ws1", std::nullopt},
         R"({"token":"mv_abc","workspace_id":"ws1","name":null})",
         {"[Mavu] Auth received for workspace: ws1 (user: )"}},
        {"over the limit",
         "GET /?token=mv_abc&workspaceId=ws1&x=" + std::string(16384 - 46, 'x') + " HTTP/1.1\n",
         {},
         std::nullopt,
         {"[Mavu] Ignored a sign-in callback: its request line is too long"},
         Send::OneWrite,
         failed_reply("431 Request Header Fields Too Large", "The sign-in address was too long.")},
        {"no sign-in in progress",
         "GET /?token=mv_abc&workspaceId=ws1 HTTP/1.1\r\n\r\n",
         {},
         std::nullopt,
         {"[Mavu] Ignored an unexpected sign-in callback: no sign-in is in progress"},
         Send::OneWrite,
         failed_reply("403 Forbidden", "No sign-in was in progress in Mavu Recorder."),
         false},
        {"a body beyond the head is drained",
         "POST /?token=mv_abc&workspaceId=ws1&name=Demo%20User HTTP/1.1\r\nContent-Length: "
         "300000\r\n\r\n" +
             std::string(300000, 'b'),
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
         {"[Mavu] Ignored a sign-in callback: its address is not a URL"},
         Send::OneWrite,
         failed_reply("400 Bad Request", "The sign-in address could not be read.")},
        {"target that is not a URL, without a sign-in",
         "GET [/?name=x HTTP/1.1\r\n\r\n",
         {},
         std::nullopt,
         {}},
    };
    // Each case gets a fresh TestApp and server, so no session, file or pending sign-in carries
    // over from one row to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        // Bounds how long the "then silence" rows wait before the server gives up reading.
        t.config.timings.loopback_read_timeout = 300ms;
        sign_in_started(t.app);
        // Moving the clock 24 hours past the sign_in_started call makes that pending sign-in lapse
        // before any request arrives.
        if (!c.signing_in) set_sign_in_clock([] { return std::chrono::steady_clock::now() + 24h; });
        CallbackServer server(t.app);
        // The count is taken after the server has started, so only lines caused by this request
        // are compared.
        std::size_t logged = get_logs().size();

        EXPECT_EQ(exchange(server.port, c.request, c.how), c.reply);
        EXPECT_EQ(session_of(t), c.session);
        EXPECT_EQ(credentials_text(), c.file);
        auto lines = logs_since(logged);
        EXPECT_EQ(lines, c.logs);
        // No logged line may contain a token, so the "mv_" prefix must never appear in the log.
        for (const auto& line : lines)
            EXPECT_EQ(line.find("mv_"), std::string::npos) << line;
        // Puts back the real clock so later rows are not judged against the shifted one.
        set_sign_in_clock(nullptr);
    }
}

// Browsers send some characters of a query raw although the URL grammar reserves them; both
// roads take them as they are meant, and an escape that is not one stays as it was written.
TEST(SignInUrls, RawCharactersAsBrowsersSendThem) {
    // Each query is run through both the deep-link handler and the callback server on a fresh app.
    // Both must produce the same session.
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
                // The deep-link handler takes a JSON array of URL strings, so the single URL is
                // wrapped in one.
                on_deep_link_url(t.app, nlohmann::json{deep_link(c.query)}.dump());
            } else {
                CallbackServer server(t.app);
                // The path is ignored; only the query matters, as the "any path" row above also
                // shows.
                const std::string request = "GET /callback?" + c.query + " HTTP/1.1\r\n\r\n";
                EXPECT_EQ(exchange(server.port, request), REPLY);
            }
            EXPECT_EQ(session_of(t), c.session);
        }
    }
}

// The stored sign-in replaces the old session entirely: the new one has no name, so the old name
// is gone. The shell calls must come in this order: close auth, then show, focus and wake the
// toolbar.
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

// The idle connection sends nothing. A second client's request is exchanged before the idle socket
// is read, and both get REPLY. So a silent connection receives the ordinary page once the 200 ms
// read timeout passes.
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

// holder keeps its port bound, so pointing the callback port at it makes the server's bind fail.
// run_auth_callback_server then logs the error text and returns.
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

// The payload must be a JSON array. Within one payload, each string that parses as a URL is
// handled in order and logs one line, and other elements are skipped. A lone string, an object or
// raw URL text changes nothing.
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

// The clock starts at the epoch and moves only when the test moves it. callback reports true when
// exactly one line was logged and it is not the "ignored" line, meaning the sign-in was taken.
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
    // A callback with no sign-in in progress logs the ignored line and writes no credentials.
    EXPECT_EQ(get_logs().back(), ignored);
    EXPECT_EQ(session_of(t), Session{});
    EXPECT_EQ(credentials_text(), std::nullopt);

    open_auth();
    EXPECT_TRUE(callback("mv_1"));
    EXPECT_FALSE(callback("mv_again")) << "a completed sign-in takes no second callback";
    EXPECT_EQ(session_of(t).token, "mv_1");

    open_auth();
    // While the sign-in window stays open, two hours later a callback is still taken.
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
    // The second close restarts the grace period. The callback comes 18 minutes after the first
    // close but only 9 after the second, so it is taken.
    now += 9min;
    sign_in_started(t.app);
    sign_in_window_closed(t.app);
    now += 9min;
    EXPECT_TRUE(callback("mv_5"));
    set_sign_in_clock(nullptr);
}
