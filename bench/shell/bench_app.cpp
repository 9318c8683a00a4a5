// The program's shell as start-up builds it (the compiled-in context and pages, the command
// dispatcher), without the setup hook's tray and servers, measuring one thing per run:
//   start      prints "loaded" once the toolbar page has finished loading
//   memory     prints "pss <total> <program> <web> <network>" (KiB) with the toolbar only
//   roundtrip  prints "roundtrip <median> <p99>" (µs) over 1000 sequential page calls
#include "app.h"
#include "context.h"
#include "dispatcher.h"
#include "platform/x11_platform.h"
#include "runtime.h"
#include "shell/shell.h"
#include "util/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <gtk/gtk.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUND_TRIPS = 1000;
constexpr int WARM_UP = 50;

// Proportional set size (KiB) of one process.
long pss_kib(int pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
        if (key == "Pss:" && rollup >> value) return value;
        rollup.ignore(1 << 20, '\n');
    }
    return 0;
}

// The processes this one started, with their names.
std::vector<std::pair<int, std::string>> children() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid())
            out.emplace_back(std::stoi(entry.path().filename()),
                             line.substr(open + 1, close - open - 1));
    }
    return out;
}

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
    std::string mode = argc > 1 ? argv[1] : "start";
    const Config config = default_config();
    AppState state;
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
        std::thread([&] {
            while (!toolbar_loaded(shell))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (mode == "memory") {
                // Let the page settle (scripts, first paint, collections) before measuring.
                std::this_thread::sleep_for(std::chrono::seconds(3));
                long program = pss_kib(::getpid()), web = 0, network = 0;
                for (auto& [pid, name] : children()) {
                    if (name.starts_with("WebKitWebProces")) web += pss_kib(pid);
                    if (name.starts_with("WebKitNetworkPr")) network += pss_kib(pid);
                }
                say(fmt::format("pss {} {} {} {}", program + web + network, program, web, network));
            } else if (mode == "roundtrip") {
                shell.eval("toolbar",
                           fmt::format("(async () => {{ for (let i = 0; i < {}; ++i) "
                                       "await window.mavuShell.invoke('get_api_url'); }})()",
                                       WARM_UP + ROUND_TRIPS + 1));
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    std::lock_guard g(mutex);
                    if (arrivals.size() == std::size_t(WARM_UP + ROUND_TRIPS + 1)) break;
                }
                std::vector<double> trips;
                for (std::size_t i = WARM_UP + 1; i < arrivals.size(); ++i)
                    trips.push_back(
                        std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1])
                            .count());
                std::sort(trips.begin(), trips.end());
                say(fmt::format("roundtrip {:.1f} {:.1f}", trips[trips.size() / 2],
                                trips[std::size_t(trips.size() * 0.99)]));
            } else {
                say("loaded");
            }
            shell.request_exit(0);
        }).detach();
    });

    const AppContext context = build_app_context_on_own_thread(config);
    ShellOptions options;
    options.web_base_url = config.web_base_url;
    options.resolve_asset = resolve_asset;
    options.page_command_allowed = page_command_allowed;
    if (auto built = shell.build(context, std::move(options)); !built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        exit_process(1);
    }
    char* shell_argv[] = {argv[0], nullptr};
    auto finished = shell.run(1, shell_argv);
    exit_process(finished ? *finished : 1);
}
