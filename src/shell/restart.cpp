// "Restart to Update": the new program is tried first, and this instance gives up its
// single-instance name only for an exec that has every reason to succeed; when the exec fails
// all the same, the name is taken back, so the program stays the one running instance.
#include "log.h"
#include "shell/gobject_ptr.h"
#include "shell/main_loop.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "util/guarded.h"
#include "util/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fmt/core.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

// How long the trial start may take: a start on a slow or busy desktop, with a cold disk.
constexpr std::chrono::seconds TRIAL_LIMIT{20};

// The last non-empty line of a child's error output, for the log.
std::string last_line(const std::string& text) {
    std::size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string::npos) return {};
    std::size_t start = text.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

// Starts the program with "--help": it is loaded and linked, reads its command line, prints its
// usage and ends without touching anything of the running instance. Anything but a clean exit in
// time means that the program cannot be started now. (A program that reads its command line
// only once it has registered with the session bus asks this instance about itself first: the
// main loop must stay free meanwhile.)
std::expected<void, std::string> trial_start(const std::string& program) {
    auto run = run_process({program, "--help"}, TRIAL_LIMIT);
    if (!run) return std::unexpected(run.error());
    if (run->timed_out)
        return std::unexpected(
            fmt::format("it did not finish starting within {} s", TRIAL_LIMIT.count()));
    if (run->success()) return {};
    const int status = run->wait_status;
    std::string why = WIFEXITED(status)
                          ? fmt::format("it ended with exit status {}", WEXITSTATUS(status))
                          : fmt::format("it was ended by signal {}", WTERMSIG(status));
    if (std::string line = last_line(run->stderr_bytes); !line.empty()) why += ": " + line;
    return std::unexpected(why);
}

// Asks the session bus about the application's name; the bus's answer code, or the error.
std::expected<std::uint32_t, std::string> name_call(GApplication* app, const char* method,
                                                    GVariant* args) {
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (bus == nullptr) return std::unexpected(std::string("no session bus"));
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    if (!reply) return std::unexpected(gerror_text(raw));
    std::uint32_t code = 0;
    g_variant_get(reply.get(), "(u)", &code);
    return code;
}

} // namespace

void Shell::Impl::restart_here() {
    GApplication* application = G_APPLICATION(app.get());
    // The path, not /proc/self/exe: an update replaces the file, and the new one must start.
    std::string path = executable.string();
    if (path.empty()) {
        log_error("[Mavu] restart failed: the program's own path is unknown");
        return;
    }
    if (auto tried = trial_start(path); !tried) {
        log_error(
            fmt::format("[Mavu] restart failed: {} cannot be started: {}", path, tried.error()));
        return;
    }

    // Give up the single-instance name, or the new process would find this one running and
    // hand itself over to it.
    const char* id = g_application_get_application_id(application);
    bool released = false;
    if (id != nullptr && g_application_get_dbus_connection(application) != nullptr) {
        auto reply = name_call(application, "ReleaseName", g_variant_new("(s)", id));
        released = reply && *reply == 1; // DBUS_RELEASE_NAME_REPLY_RELEASED
    }
    std::fflush(nullptr);
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    const int exec_error = errno;

    // Still here: this instance runs on, and must be the one that later starts find.
    std::string why = std::strerror(exec_error);
    if (released) {
        // DBUS_NAME_FLAG_DO_NOT_QUEUE, as the name was first asked for.
        auto taken = name_call(application, "RequestName", g_variant_new("(su)", id, 4u));
        // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER, or ALREADY_OWNER
        if (!taken || (*taken != 1 && *taken != 4))
            why += fmt::format("; the single-instance name could not be taken back ({})",
                               taken ? fmt::format("the bus answered {}", *taken) : taken.error());
    }
    log_error(fmt::format("[Mavu] restart failed: {}", why));
}

void Shell::restart() {
    // The trial start talks to this instance over the session bus, which the main loop serves:
    // from the main thread (the tray's menu) the restart goes on on a thread of its own.
    if (!shell::on_main_thread()) return impl_->restart_here();
    if (impl_->restarting.exchange(true)) return; // one at a time
    try {
        spawn_thread([impl = impl_.get()] {
            catch_at_boundary([impl] { impl->restart_here(); },
                              [](std::string_view words) {
                                  log_error(fmt::format("[Mavu] restart failed: {}", words));
                              });
            impl->restarting = false;
        });
    } catch (const std::system_error& e) {
        impl_->restarting = false;
        log_error(fmt::format("[Mavu] restart failed: {}", e.what()));
    }
}
