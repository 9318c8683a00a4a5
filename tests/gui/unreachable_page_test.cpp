// The service's windows when the service cannot be reached: a page of the program's own that
// says so and offers Try Again, with nothing of the failed address and no standing to call the
// program. Everything runs on loopback or on a name that never resolves.
#include "image.h"
#include "shell_harness.h"
#include "util/process.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

using nlohmann::json;

namespace {

constexpr const char* REFUSED = "a page that failed to load may not call the program";

// A loopback port held bound but not listening: a connection to it is refused, and nothing
// else takes the port until it is let go.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("cannot hold a loopback port");
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    void let_go() { fd_.reset(); }

private:
    UniqueFd fd_;
    int port_ = 0;
};

// Evaluates an expression in the page's own world and returns its value as text, without the
// bridge (which this page may not use).
std::string evaluate(Harness& h, const std::string& label, const std::string& expression) {
    using Promise = std::promise<std::string>;
    auto promise = std::make_shared<Promise>();
    auto result = promise->get_future();
    h.shell.run_on_main_sync([&] {
        auto window = h.shell.native_window(label);
        if (!window) {
            promise->set_value("<no window>");
            return;
        }
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*window)));
        webkit_web_view_evaluate_javascript(
            view, expression.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                std::unique_ptr<std::shared_ptr<Promise>> owner(
                    static_cast<std::shared_ptr<Promise>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), async, &error);
                if (value == nullptr) {
                    (*owner)->set_value(std::string("<error> ") + error->message);
                    g_error_free(error);
                    return;
                }
                char* text = jsc_value_to_string(value);
                (*owner)->set_value(text ? text : "");
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<Promise>(promise));
    });
    if (result.wait_for(30s) != std::future_status::ready)
        throw WaitTimeout("no value of " + expression);
    return result.get();
}

// The program's page is the one shown: its heading, and Try Again leading to the failed
// address. Nothing else of the document: no script, no frame, no image.
void expect_program_page(Harness& h, const std::string& label, const std::string& heading,
                         const std::string& failed) {
    EXPECT_EQ(h.wait_title(label, [](const std::string& t) { return !t.empty(); }),
              "Mavu can't be reached");
    EXPECT_EQ(evaluate(h, label, "document.querySelector('h1').textContent"), heading);
    EXPECT_EQ(evaluate(h, label, "document.getElementById('try-again').getAttribute('href')"),
              failed);
    EXPECT_EQ(evaluate(h, label,
                       "[document.scripts.length, document.images.length, "
                       "document.querySelectorAll('iframe, object, embed, link').length].join()"),
              "0,0,0");
    EXPECT_EQ(evaluate(h, label, "document.body.innerText.includes('" + failed + "')"), "false");
}

// The page's calls are turned away and reach nothing.
void expect_no_standing(Harness& h, const std::string& label) {
    auto before = h.dispatched().size();
    h.shell.eval(label, "window.mavuShell.invoke('echo', {}).then("
                        "() => { document.title = 'resolved'; },"
                        "(e) => { document.title = 'rejected: ' + e; })");
    EXPECT_EQ(h.wait_title(label, [](const std::string& t) { return t.starts_with("re"); }),
              std::string("rejected: ") + REFUSED);
    EXPECT_EQ(h.dispatched().size(), before);
}

// Try Again with the service still out of reach: a new load of the address, which fails again
// and shows the program's page afresh.
void try_again_in_vain(Harness& h, const std::string& label) {
    evaluate(h, label, "document.documentElement.dataset.before = 'yes'");
    evaluate(h, label, "document.getElementById('try-again').click()");
    Harness::wait_until(
        [&] {
            return evaluate(h, label,
                            "document.documentElement.dataset.before === undefined && "
                            "document.title === \"Mavu can't be reached\"") == "true";
        },
        "the page shown again after another failed load");
}

// Pixels of the Try Again button (its gradient from #6366f1 to #8b5cf6) inside the window.
int button_pixels(const Image& screen, const WindowGeometry& g) {
    int count = 0;
    for (int y = std::max(g.y, 0); y < std::min<int>(g.y + g.height, int(screen.height)); ++y)
        for (int x = std::max(g.x, 0); x < std::min<int>(g.x + g.width, int(screen.width)); ++x) {
            const std::uint8_t* p = &screen.rgba[(std::size_t(y) * screen.width + x) * 4];
            if (p[0] >= 85 && p[0] <= 155 && p[1] >= 80 && p[1] <= 115 && p[2] >= 225) ++count;
        }
    return count;
}

// Waits until the window shows the page's button, and keeps the screen in the build's test
// artifacts, to be looked at.
void keep_screenshot(Harness& h, const std::string& label, const std::string& name) {
    WindowGeometry g = h.geometry(label);
    std::string png;
    Harness::wait_until(
        [&] {
            auto shot = run_process({"import", "-silent", "-window", "root", "png:-"});
            if (!shot || !shot->success()) return false;
            auto screen = decode_png(shot->stdout_bytes);
            png = shot->stdout_bytes;
            return screen && button_pixels(*screen, g) >= 300;
        },
        "Try Again on screen", 30s);
    std::filesystem::create_directories(MAVU_GUI_ARTIFACTS);
    std::ofstream(std::filesystem::path(MAVU_GUI_ARTIFACTS) / name, std::ios::binary) << png;
}

void close_and_wait(Harness& h, const std::string& label) {
    h.shell.close_window(label);
    Harness::wait_until([&] { return !h.shell.window_exists(label); }, label + " closed");
}

} // namespace

TEST(UnreachableService, RefusedAndUnresolvableShowTheProgramsPageAndTryAgainReloads) {
    // A name that never resolves must fail fast also where no name server answers.
    ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    RefusingPort refusing;
    const std::string refused =
        fmt::format("http://127.0.0.1:{}/auth/desktop?from=test&x=1", refusing.port());
    const std::string unresolvable = "http://mavu-service.invalid/dashboard/ws/content/c1";
    httplib::Server service;
    std::thread serving;
    Harness h;
    int code = h.run([&](Harness& h) {
        {
            SCOPED_TRACE("refused");
            ASSERT_TRUE(h.shell.build_window(remote_window("auth", refused)).has_value());
            expect_program_page(h, "auth", "Can't reach Mavu", refused);
            keep_screenshot(h, "auth", "unreachable-refused.png");
            expect_no_standing(h, "auth");

            // The service comes up; Try Again reaches it at the address that failed.
            refusing.let_go();
            service.Get("/auth/desktop", [](const httplib::Request& req, httplib::Response& res) {
                res.set_content("<title>sign-in " + req.get_param_value("from") + "</title>",
                                "text/html");
            });
            ASSERT_TRUE(service.bind_to_port("127.0.0.1", refusing.port()));
            serving = std::thread([&] { service.listen_after_bind(); });
            evaluate(h, "auth", "document.getElementById('try-again').click()");
            EXPECT_EQ(
                h.wait_title("auth", [](const std::string& t) { return t.starts_with("sign-in"); }),
                "sign-in test");
        }
        {
            SCOPED_TRACE("unresolvable");
            ASSERT_TRUE(h.shell.build_window(remote_window("studio", unresolvable)).has_value());
            expect_program_page(h, "studio", "Can't reach Mavu", unresolvable);
            expect_no_standing(h, "studio");
            try_again_in_vain(h, "studio");
            close_and_wait(h, "studio");
        }
        {
            // An address of the web base itself that fails (a redirect without end): the page
            // shown under it earns none of the web base's standing.
            SCOPED_TRACE("the web base's address");
            const std::string looping = h.web.base() + "/loop";
            ASSERT_TRUE(h.shell.build_window(remote_window("studio", looping)).has_value());
            expect_program_page(h, "studio", "Can't reach Mavu", looping);
            expect_no_standing(h, "studio");
        }
    });
    service.stop();
    if (serving.joinable()) serving.join();
    EXPECT_EQ(code, 0);
}

TEST(UnreachableService, ACertificateThatFailsShowsTheProgramsPage) {
    // A self-signed certificate on loopback, served by openssl's own test server.
    auto dir = std::filesystem::path(std::getenv("MAVU_GUI_WORK") ? std::getenv("MAVU_GUI_WORK")
                                                                  : "/tmp") /
               "tls";
    std::filesystem::create_directories(dir);
    auto made = run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                             "1", "-subj", "/CN=127.0.0.1", "-keyout", (dir / "key.pem").string(),
                             "-out", (dir / "cert.pem").string()});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    RefusingPort port;
    port.let_go();
    auto server = spawn_process({"openssl", "s_server", "-quiet", "-www", "-accept",
                                 fmt::format("127.0.0.1:{}", port.port()), "-cert",
                                 (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()},
                                {.stdin_mode = Stdin::Null});
    ASSERT_TRUE(server.has_value()) << server.error();
    Harness::wait_until(
        [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(port.port()));
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return up;
        },
        "openssl s_server listening", 30s);

    const std::string address = fmt::format("https://127.0.0.1:{}/auth/desktop", port.port());
    Harness h;
    int code = h.run([&](Harness& h) {
        ASSERT_TRUE(h.shell.build_window(remote_window("auth", address)).has_value());
        expect_program_page(h, "auth", "Can't connect securely to Mavu", address);
        keep_screenshot(h, "auth", "unreachable-certificate.png");
        expect_no_standing(h, "auth");
        try_again_in_vain(h, "auth");
    });
    ::kill(server->pid, SIGTERM);
    reap(server->pid);
    EXPECT_EQ(code, 0);
}
