#include "commands/window.h"

#include "app.h"
#include "app_handle.h"
#include "session/auth_callback.h"
#include "page_bridge/dispatcher.h"
#include "state.h"
#include "tray/tray.h"
#include "util/process.h"
#include "window_labels.h"

#include <atomic>
#include <boost/url.hpp>
#include <expected>
#include <fmt/core.h>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace commands::window {

namespace {

// How quit ends the process: set only by tests (set_process_exit); read by quit on the main
// thread. Atomic, no lock.
std::atomic<ProcessExit> PROCESS_EXIT{&exit_process};

WindowSpec auth_window(std::string address) {
    WindowSpec w;
    w.label = labels::AUTH;
    w.url = std::move(address);
    w.remote = true;
    w.title = "Sign in to Mavu";
    w.inner_size = {480, 680};
    w.resizable = false;
    w.decorations = true;
    w.center = true;
    return w;
}

CommandResult open_auth_window(App& app, const Args&, const Caller&) {
    std::string address = fmt::format("{}/auth/desktop", app.config.web_base_url);
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) return std::unexpected(url.error().message());

    // Callbacks are let in only once the sign-in page is up: a window that could not be built
    // starts no sign-in.
    if (app.handle.window_exists(labels::AUTH)) {
        sign_in_started(app);
        app.handle.focus_window(labels::AUTH);
        return nullptr;
    }
    if (auto built = app.handle.build_window(auth_window(std::move(address))); !built)
        return std::unexpected(built.error());
    sign_in_started(app);
    app.handle.on_close_requested(labels::AUTH, [&app] {
        tray::restore_toolbar_on_close(app);
        sign_in_window_closed(app);
    });
    return nullptr;
}

CommandResult open_browser(App& app, const Args& args, const Caller&) {
    std::vector<std::string> argv = app.config.url_opener;
    argv.push_back(args.text("url"));
    auto child = spawn_process(argv);
    if (!child) return std::unexpected(child.error());
    // Not waited for: the opener may live as long as the browser it starts. Reaped when it
    // ends, so no zombie is left behind.
    spawn_thread([pid = child->pid] { reap(pid); });
    return nullptr;
}

CommandResult show_toolbar(App& app, const Args&, const Caller&) {
    tray::show_and_focus_toolbar(app);
    return nullptr;
}

CommandResult quit_app(App& app, const Args&, const Caller&) {
    state::stop_mic_monitor_process(app.state);
    for (const std::string& label : app.handle.window_labels())
        app.handle.close_window(label);
    app.handle.request_exit(0);
    // The main loop never gets to the requests above: this command runs on it.
    PROCESS_EXIT.load()(0);
    return nullptr;
}

CommandResult notify_toolbar_recording(App& app, const Args&, const Caller&) {
    if (auto sent = app.handle.emit("recording-started", nullptr); !sent)
        return std::unexpected(sent.error());
    return nullptr;
}

} // namespace

void set_process_exit(ProcessExit exit) {
    PROCESS_EXIT.store(exit);
}

void add_commands(CommandTable& t) {
    t.push_back({"open_auth_window", CommandKind::Async, {}, open_auth_window});
    t.push_back({"open_browser", CommandKind::Async, {{"url", ArgType::Text}}, open_browser});
    t.push_back({"show_toolbar", CommandKind::Sync, {}, show_toolbar});
    t.push_back({"quit_app", CommandKind::Sync, {}, quit_app});
    t.push_back({"notify_toolbar_recording", CommandKind::Async, {}, notify_toolbar_recording});
}

} // namespace commands::window
