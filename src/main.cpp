// The program's entry: the shared state and the stored session, the shell with the command
// dispatcher and the setup hook, the compiled-in context, then the event loop for the rest of
// the process's life.
#include "app.h"
#include "session/auth.h"
#include "config.h"
#include "page_bridge/context.h"
#include "page_bridge/dispatcher.h"
#include "platform/x11_platform.h"
#include "runtime.h"
#include "startup/setup.h"
#include "shell/shell.h"
#include "state.h"
#include "util/process.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <expected>
#include <fmt/core.h>
#include <signal.h>
#include <string>
#include <utility>

namespace {

// A fatal start-up error: its message on standard error, exit code 101, nothing cleaned up.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    exit_process(101);
}

} // namespace

int main(int argc, char** argv) {
    // A wrong command line ends the program here, with its message and status 1, before
    // anything has started that could keep it running.
    if (auto verdict = Shell::check_command_line(argc, argv)) exit_process(*verdict);

    // A peer that goes away (a browser closing a loopback connection, a helper's pipe) must not
    // end the program; the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);

    const Config config = default_config();

    // The managed state with its defaults, and the session stored by an earlier run.
    state::AppState state;
    auth::restore_session(state, config);

    // The shell. Launching processes (spawn_process), deep links (the shell's single instance
    // and the mavu: scheme of the context) and updates (the updater module) need no plugins.
    Shell shell;
    X11Platform platform;
    ThreadRuntime runtime;
    App app{state, shell, platform, runtime, config};

    shell.set_invoke_handler(
        [&app](Invocation invocation) { return invoke_handler(app, std::move(invocation)); });
    shell.set_setup_hook([&app] {
        std::expected<void, std::string> ready;
        try {
            ready = setup_app(app);
        } catch (const std::exception& e) {
            fatal(e.what());
        }
        if (!ready) fatal(fmt::format("Failed to setup app: {}", ready.error()));
    });

    const AppContext context = build_app_context_on_own_thread(config);

    ShellOptions options;
    options.web_base_url = config.web_base_url;
    options.resolve_asset = resolve_asset;
    options.page_command_allowed = page_command_allowed;
    options.platform = &platform;
    if (auto built = shell.build(context, std::move(options)); !built)
        fatal(fmt::format("error while running Mavu Recorder: {}", built.error()));

    // Both ways of quitting come back here or end the process themselves; either way detached
    // threads are still running, so no static destructor may run.
    auto finished = shell.run(argc, argv);
    if (!finished) fatal(fmt::format("error while running Mavu Recorder: {}", finished.error()));
    exit_process(*finished);
}
