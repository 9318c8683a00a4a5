// The real shell on the test desktop, with pages, commands and a web base of the test's own:
// - embedded pages served through the shell's page scheme;
// - a dispatcher with a few commands ("report" records what a page reports, "echo",
//   "echo_async" answers from another thread, "fail");
// - a web server on loopback that is the web base (http://127.0.0.1:PORT) and, under the name
//   localhost, a foreign origin (http://localhost:PORT); pages may report to it, which calls
//   nothing of the program.
#pragma once

#include "page_bridge/context.h"
#include "platform/x11_platform.h"
#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Thrown by a wait that runs out of time; ends the scenario as a failure.
struct WaitTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Reports {
public:
    void add(nlohmann::json report);
    // The first report with this name ("name" member); throws WaitTimeout.
    nlohmann::json wait_for(const std::string& name, std::chrono::milliseconds timeout = 60s);
    std::vector<nlohmann::json> all();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> reports_;
};

class TestWebServer {
public:
    TestWebServer();
    ~TestWebServer();
    std::string base() const;    // the web base
    std::string foreign() const; // another origin, same server
    // Serves a page at this path (on both origins); "%BASE%" and "%FOREIGN%" in it are
    // replaced by the origins.
    void add_page(const std::string& path, std::string html);
    // What pages posted to /report (navigator.sendBeacon('/report', JSON text)).
    Reports beacons;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A window for a page of the service (or of anywhere), as the program builds one.
inline WindowSpec remote_window(const std::string& label, const std::string& url) {
    WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.remote = true;
    spec.title = label;
    spec.inner_size = std::pair{800.0, 600.0};
    return spec;
}

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0; // the web view's area in root coordinates
    bool mapped = false;
};

class Harness {
public:
    Harness();
    ~Harness();

    // Runs the shell; the scenario runs on a worker thread once the setup hook has run, and
    // the shell is asked to exit when it returns (code 0, or 1 after a failed wait). Returns
    // the shell's exit code.
    int run(std::function<void(Harness&)> scenario, std::vector<std::string> args = {});

    // Evaluates an expression in the window's page and waits for its value (a promise is
    // awaited): {"value": ...} or {"error": ..., "type": typeof error}.
    nlohmann::json page_result(const std::string& label, const std::string& expression);
    // Waits until the window's page title satisfies the predicate; returns it.
    std::string wait_title(const std::string& label, std::function<bool(const std::string&)> pred,
                           std::chrono::milliseconds timeout = 60s);
    WindowGeometry geometry(const std::string& label);
    // Waits until the window shows this address and has finished loading it.
    void wait_loaded(const std::string& label, const std::string& uri);
    // Waits for a condition checked every few milliseconds; throws WaitTimeout with the text.
    static void wait_until(std::function<bool()> condition, const std::string& what,
                           std::chrono::milliseconds timeout = 60s);
    // Commands that reached the dispatcher, as "command@window".
    std::vector<std::string> dispatched();
    // Paths of the program's pages served so far, in order.
    std::vector<std::string> served();

    AppContext context;
    X11Platform platform; // outlives the shell, which places windows through it
    Shell shell;
    Reports reports;
    TestWebServer web;
    bool setup_ran = false;
    // Called in the setup hook, on the main thread, before the scenario starts.
    std::function<void(Harness&)> on_setup;
    // The exit code asked for when the scenario ends (1 after a failed wait).
    int exit_with = 0;
    // Serve the program's real pages instead of the test pages.
    bool real_assets = false;

private:
    std::mutex mutex_;
    std::vector<std::string> dispatched_;
    std::vector<std::string> served_;
    std::thread scenario_thread_;
};

// Test pages, by path.
extern const char* const TEST_TOOLBAR_PAGE;
std::optional<ResolvedAsset> test_asset(std::string_view path);
