#include "shell_harness.h"

#include "config.h"

#include <atomic>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <map>
#include <webkit2/webkit2.h>

using nlohmann::json;

// ---- pages ------------------------------------------------------------------------------------

// A green bar inset 10 px on a transparent page; reports its address once loaded.
const char* const TEST_TOOLBAR_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: transparent; overflow: hidden; }
#bar { position: absolute; left: 10px; top: 10px; right: 10px; bottom: 10px;
       background: rgb(0, 160, 96); }
</style></head><body><div id="bar"></div><script>
window.mavuShell.invoke('report', { name: 'loaded:' + location.pathname, query: location.search });
</script></body></html>
)HTML";

namespace {

// Has no content and only reports its path and query once loaded; test_asset serves it for the
// overlay and logs paths.
const char* const PLAIN_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
window.mavuShell.invoke('report', { name: 'loaded:' + location.pathname, query: location.search });
</script></body></html>
)HTML";

// The web base's page: a cross-origin frame inside it reports what it could reach.
const char* const TRUSTED_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>trusted</title></head><body>
<iframe src="%FOREIGN%/frame.html"></iframe>
<script>
window.addEventListener('message', (e) => {
    window.mavuShell.invoke('report', { name: 'frame', results: e.data });
});
window.mavuShell.invoke('report', { name: 'loaded:trusted' });
</script></body></html>
)HTML";

// Loaded from the foreign origin inside TRUSTED_PAGE. It records whether the bridge object and the
// WebKit message handler are visible to it, and whether calling the parent's bridge resolves or
// throws. It posts the results with target '*' because the parent is on another origin.
const char* const FRAME_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async () => {
    const results = { hasShell: typeof window.mavuShell };
    const handlers = window.webkit && window.webkit.messageHandlers;
    results.hasChannel = !!(handlers && handlers.mavuShell);
    try {
        await parent.mavuShell.invoke('echo', { from: 'frame' });
        results.parent = 'reached';
    } catch (e) {
        results.parent = 'blocked: ' + (e instanceof Error ? e.name : String(e));
    }
    parent.postMessage(results, '*');
})();
</script></body></html>
)HTML";

// The title starts as "started" and becomes "resolved" or "rejected: …", so wait_title can read
// the outcome even when the page has no bridge.
const char* const FOREIGN_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>started</title></head><body><script>
(window.mavuShell ? window.mavuShell.invoke('echo', { from: 'foreign' })
                  : Promise.reject('no bridge'))
    .then(() => { document.title = 'resolved'; },
          (e) => { document.title = 'rejected: ' + e; });
</script></body></html>
)HTML";

// One of the program's pages inside a frame of another.
const char* const FRAMING_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><iframe src="logs.html"></iframe><script>
window.mavuShell.invoke('report', { name: 'loaded:' + location.pathname, query: location.search });
</script></body></html>
)HTML";

} // namespace

// The root, an empty path and "/index.html" all give the toolbar page; every other unlisted path
// gives nullopt.
std::optional<ResolvedAsset> test_asset(std::string_view path) {
    if (path == "/" || path.empty() || path == "/index.html")
        return ResolvedAsset{TEST_TOOLBAR_PAGE, "text/html"};
    if (path == "/overlay.html" || path == "/logs.html")
        return ResolvedAsset{PLAIN_PAGE, "text/html"};
    if (path == "/framing.html") return ResolvedAsset{FRAMING_PAGE, "text/html"};
    return std::nullopt;
}

// ---- reports ----------------------------------------------------------------------------------

void Reports::add(json report) {
    {
        // The lock covers only the push; waiters are notified after it is released.
        std::lock_guard g(mutex_);
        reports_.push_back(std::move(report));
    }
    changed_.notify_all();
}

json Reports::wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    json found;
    // The predicate rescans the whole list on each wakeup, so a report added before this call is
    // still found. With duplicates, the earliest matching report wins. Entries that are not
    // objects, such as a discarded beacon parse, are skipped.
    bool ok = changed_.wait_for(lock, timeout, [&] {
        for (const json& r : reports_)
            if (r.is_object() && r.value("name", "") == name) {
                found = r;
                return true;
            }
        return false;
    });
    // ok is false only when the timeout passes while the predicate is still false.
    if (!ok) throw WaitTimeout("no report `" + name + "`");
    return found;
}

std::vector<json> Reports::all() {
    std::lock_guard g(mutex_);
    // Returns a copy taken under the lock, so callers can iterate without holding it.
    return reports_;
}

// ---- web server -------------------------------------------------------------------------------

struct TestWebServer::Impl {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, std::string> pages;
};

TestWebServer::TestWebServer() : impl_(std::make_unique<Impl>()) {
    auto html = [](httplib::Response& res, std::string body) {
        res.set_content(std::move(body), "text/html");
    };
    impl_->server.Get("/trusted.html",
                      [this, html](const httplib::Request&, httplib::Response& res) {
                          std::string page = TRUSTED_PAGE;
                          // Replaces only the first marker; 9 is the length of "%FOREIGN%".
                          page.replace(page.find("%FOREIGN%"), 9, foreign());
                          html(res, page);
                      });
    impl_->server.Get("/frame.html", [html](const httplib::Request&, httplib::Response& res) {
        html(res, FRAME_PAGE);
    });
    impl_->server.Get("/foreign.html", [html](const httplib::Request&, httplib::Response& res) {
        html(res, FOREIGN_PAGE);
    });
    // A server that answers a sign-in with a redirect to the program's scheme.
    impl_->server.Get("/to-app", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect("mavu://auth?token=" + req.get_param_value("token"));
    });
    // Anywhere: a server's redirect.
    impl_->server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("to"));
    });
    // Redirects to itself without end, so a client that follows redirects never reaches a page.
    impl_->server.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop");
    });
    impl_->server.Post("/report", [this](const httplib::Request& req, httplib::Response&) {
        // Parsing with exceptions off turns a bad body into a discarded value rather than throwing
        // on the server thread.
        beacons.add(json::parse(req.body, nullptr, false));
    });
    // Registered last: httplib tries Get handlers in registration order, so the fixed routes above
    // take precedence over this catch-all.
    impl_->server.Get(".*", [this, html](const httplib::Request& req, httplib::Response& res) {
        std::string page;
        {
            // The page is copied under the lock, and the markers are substituted outside it.
            std::lock_guard g(impl_->mutex);
            auto it = impl_->pages.find(req.path);
            if (it == impl_->pages.end()) {
                res.status = 404;
                return;
            }
            page = it->second;
        }
        // Each marker is searched again from the start until none is left; for example, "%BASE%/a
        // %BASE%/b" becomes two base URLs. The loop ends because the origins contain no '%'.
        for (auto [name, origin] : {std::pair{"%BASE%", base()}, {"%FOREIGN%", foreign()}})
            for (auto at = page.find(name); at != std::string::npos; at = page.find(name))
                page.replace(at, std::string_view(name).size(), origin);
        html(res, page);
    });
    // One request per connection: stopping the server then waits for no idle connection.
    impl_->server.set_keep_alive_max_count(1);
    // Binds an ephemeral loopback port before the thread starts, so base() and foreign() are valid
    // as soon as the constructor returns.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Blocks until the listen loop is running and throws WaitTimeout after the default 60 s.
    Harness::wait_until([this] { return impl_->server.is_running(); }, "web server");
}

TestWebServer::~TestWebServer() {
    // stop makes listen_after_bind return, which lets the join complete.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestWebServer::base() const {
    return fmt::format("http://127.0.0.1:{}", impl_->port);
}
// Same server and port, but the different host name makes it a separate origin from base().
std::string TestWebServer::foreign() const {
    return fmt::format("http://localhost:{}", impl_->port);
}

void TestWebServer::add_page(const std::string& path, std::string html) {
    std::lock_guard g(impl_->mutex);
    impl_->pages[path] = std::move(html);
}

// ---- harness ----------------------------------------------------------------------------------

// The program's own context: the windows, package and grants the shell is built with for real.
Harness::Harness() : context(build_app_context(default_config())) {
    // Returns true for the four handled commands and false for any other.
    shell.set_invoke_handler([this](Invocation call) {
        {
            std::lock_guard g(mutex_);
            // Recorded before dispatch, so unhandled commands are listed as well.
            dispatched_.push_back(call.command + "@" + call.window);
        }
        if (call.command == "report") {
            reports.add(call.args);
            call.respond(nullptr);
        } else if (call.command == "echo") {
            call.respond(call.args);
        } else if (call.command == "echo_async") {
            // The call is copied into a detached thread, so the response arrives off the
            // dispatching thread.
            std::thread([call] { call.respond(call.args); }).detach();
        } else if (call.command == "fail") {
            call.respond(std::unexpected("it failed: on purpose — \"quoted\""));
        } else {
            return false;
        }
        return true;
    });
}

Harness::~Harness() {
    // Joins the scenario thread if it is still joinable.
    if (scenario_thread_.joinable()) scenario_thread_.join();
}

int Harness::run(std::function<void(Harness&)> scenario, std::vector<std::string> args) {
    ShellOptions options;
    options.web_base_url = web.base();
    options.resolve_asset = [this](std::string_view path) {
        {
            std::lock_guard g(mutex_);
            // Every requested path is logged, including ones that resolve to nothing.
            served_.emplace_back(path);
        }
        return real_assets ? resolve_asset(path) : test_asset(path);
    };
    options.page_command_allowed = page_command_allowed;
    options.platform = &platform;
    // If the build fails, the shell is never run and -1 is returned.
    auto built = shell.build(context, std::move(options));
    if (!built) {
        ADD_FAILURE() << "build: " << built.error();
        return -1;
    }
    shell.set_setup_hook([this, scenario] {
        setup_ran = true;
        if (on_setup) on_setup(*this);
        // The scenario runs on a worker thread so the main loop keeps serving the shell while the
        // scenario waits.
        scenario_thread_ = std::thread([this, scenario] {
            try {
                scenario(*this);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "scenario: " << e.what();
                // Any exception, including WaitTimeout, sets exit code 1. Gtest failures that do
                // not throw leave exit_with as it is.
                exit_with = 1;
            }
            shell.request_exit(exit_with);
        });
    });
    // argv[0] is the program name followed by args; for example, args {"--x"} gives argc 2, and
    // the trailing null is not counted.
    std::vector<std::string> argv_text{"mavu-recorder"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto finished = shell.run(static_cast<int>(argv_text.size()), argv.data());
    // Run has returned by this point, so the scenario thread is joined here before the result is
    // inspected.
    if (scenario_thread_.joinable()) scenario_thread_.join();
    if (!finished) {
        ADD_FAILURE() << "run: " << finished.error();
        return -1;
    }
    return *finished;
}

json Harness::page_result(const std::string& label, const std::string& expression) {
    // Static, so it is shared across all harnesses; each call gets a distinct report name such as
    // result-1 or result-2.
    static std::atomic<int> counter{0};
    std::string name = fmt::format("result-{}", ++counter);
    // Wrapping the expression in then() turns a synchronous throw into a rejection and awaits a
    // returned promise. undefined is reported as null. Doubled braces are fmt escapes, and the
    // expression is inserted as raw text.
    shell.eval(
        label,
        fmt::format("Promise.resolve().then(() => ({})).then("
                    "(v) => window.mavuShell.invoke('report', {{ name: '{}', value: v === "
                    "undefined ? null : v }}),"
                    "(e) => window.mavuShell.invoke('report', {{ name: '{}', "
                    "error: e instanceof Error ? 'Error: ' + e.message : e, type: typeof e }}));",
                    expression, name, name));
    return reports.wait_for(name);
}

void Harness::wait_until(std::function<bool()> condition, const std::string& what,
                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is always checked at least once before the deadline is tested.
        if (std::chrono::steady_clock::now() > deadline) throw WaitTimeout("timed out: " + what);
        std::this_thread::sleep_for(10ms);
    }
}

std::string Harness::wait_title(const std::string& label,
                                std::function<bool(const std::string&)> pred,
                                std::chrono::milliseconds timeout) {
    std::string title;
    wait_until(
        [&] {
            // GTK is queried on the main thread, while pred runs afterwards on the caller's
            // thread.
            shell.run_on_main_sync([&] {
                auto window = shell.native_window(label);
                if (!window) return;
                GtkWidget* view = gtk_bin_get_child(GTK_BIN(*window));
                const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
                // A null title reads as empty; if the window is missing, title keeps its previous
                // value.
                title = t ? t : "";
            });
            return pred(title);
        },
        "title of " + label, timeout);
    return title;
}

WindowGeometry Harness::geometry(const std::string& label) {
    WindowGeometry g;
    shell.run_on_main_sync([&] {
        auto window = shell.native_window(label);
        if (!window) return;
        GtkWidget* toplevel = GTK_WIDGET(*window);
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel));
        // An unmapped view returns the default geometry, with mapped false.
        if (!gtk_widget_get_mapped(view)) return;
        int tx = 0, ty = 0, ox = 0, oy = 0;
        gtk_widget_translate_coordinates(view, toplevel, 0, 0, &tx, &ty);
        gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
        // Root position is the toplevel's origin plus the view's offset inside it; for example,
        // origin (100,50) with offset (0,30) gives (100,80).
        g = {ox + tx, oy + ty, gtk_widget_get_allocated_width(view),
             gtk_widget_get_allocated_height(view), true};
    });
    return g;
}

void Harness::wait_loaded(const std::string& label, const std::string& uri) {
    wait_until(
        [&] {
            bool loaded = false;
            shell.run_on_main_sync([&] {
                auto window = shell.native_window(label);
                if (!window) return;
                auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*window)));
                const char* current = webkit_web_view_get_uri(view);
                // Compares the address as exact text and requires that loading has finished.
                loaded = current != nullptr && current == uri && !webkit_web_view_is_loading(view);
            });
            return loaded;
        },
        label + " loaded " + uri);
}

std::vector<std::string> Harness::dispatched() {
    std::lock_guard g(mutex_);
    return dispatched_;
}

std::vector<std::string> Harness::served() {
    std::lock_guard g(mutex_);
    return served_;
}
