// The program as main() wires it (the compiled-in context and pages, the command dispatcher and
// the setup hook with its tray and servers), with one addition: once the toolbar page has
// loaded, the page makes 1000 sequential calls of a command through the bridge, and the app
// prints "roundtrip <median> <p99>" (µs) and exits. The program itself offers no way to drive
// its page, which is why this one measurement needs a build of its own.
#include "app.h"
#include "session/auth.h"
#include "page_bridge/context.h"
#include "page_bridge/dispatcher.h"
#include "platform/x11_platform.h"
#include "runtime.h"
#include "startup/setup.h"
#include "shell/shell.h"
#include "state.h"
#include "util/process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fmt/core.h>
#include <gtk/gtk.h>
#include <mutex>
#include <string>
#include <thread>
#include <webkit2/webkit2.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUND_TRIPS = 1000;
constexpr int WARM_UP = 50;

bool toolbar_loaded(Shell& shell) {
    bool loaded = false;
    shell.run_on_main_sync([&] {
        auto window = shell.native_window("toolbar");
        if (!window) return;
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*window)));
        const char* uri = webkit_web_view_get_uri(view);
        loaded = uri != nullptr && std::string_view(uri).ends_with("/index.html") &&
                 !webkit_web_view_is_loading(view);
    });
    return loaded;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Config config = default_config();
    // The helper of the build tree, as the program beside it finds it.
    config.capture_helper_path = MAVU_CAPTURE_PATH;
    state::AppState state;
    auth::restore_session(state, config);
    Shell shell;
    X11Platform platform;
    ThreadRuntime runtime;
    App app{state, shell, platform, runtime, config};

    // Each call's arrival: one round trip is the time from one call to the next, which the
    // page sends as soon as the previous answer has reached it.
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    shell.set_invoke_handler([&](Invocation call) {
        if (call.command == "get_api_url") {
            std::lock_guard g(mutex);
            arrivals.push_back(Clock::now());
        }
        return invoke_handler(app, std::move(call));
    });
    shell.set_setup_hook([&] {
        if (auto ready = setup_app(app); !ready) {
            std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
            exit_process(101);
        }
        std::thread([&] {
            while (!toolbar_loaded(shell))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            shell.eval("toolbar", fmt::format("(async () => {{ for (let i = 0; i < {}; ++i) "
                                              "await window.mavuShell.invoke('get_api_url'); }})()",
                                              WARM_UP + ROUND_TRIPS + 1));
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard g(mutex);
                if (arrivals.size() >= std::size_t(WARM_UP + ROUND_TRIPS + 1)) break;
            }
            std::vector<double> trips;
            {
                std::lock_guard g(mutex);
                for (std::size_t i = WARM_UP + 1; i < std::size_t(WARM_UP + ROUND_TRIPS + 1); ++i)
                    trips.push_back(
                        std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1])
                            .count());
            }
            std::sort(trips.begin(), trips.end());
            say(fmt::format("roundtrip {:.1f} {:.1f}", trips[trips.size() / 2],
                            trips[std::size_t(trips.size() * 0.99)]));
            exit_process(0);
        }).detach();
    });

    const AppContext context = build_app_context_on_own_thread(config);
    ShellOptions options;
    options.web_base_url = config.web_base_url;
    options.resolve_asset = resolve_asset;
    options.page_command_allowed = page_command_allowed;
    options.platform = &platform;
    if (auto built = shell.build(context, std::move(options)); !built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        exit_process(1);
    }
    auto finished = shell.run(argc, argv);
    exit_process(finished ? *finished : 1);
}
