// The compiled-in application context and the thread start-up builds it on.

#include "page_bridge/context.h"
#include "config.h"
#include "image.h"
#include "util/guarded.h"
#include "util/process.h"
#include "window_labels.h"

#include <functional>
#include <optional>
#include <pthread.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// Start-up builds the context on a thread of this stack size.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The single start-up window: a borderless, transparent, fixed-size panel that stays above other
// windows and out of the taskbar, showing the embedded toolbar page.
WindowConfig toolbar_window() {
    WindowConfig w;
    w.label = labels::TOOLBAR;
    w.url = "index.html";
    w.title = "Mavu Recorder";
    w.x = 400;
    w.y = 820;
    w.width = 580;
    w.height = 62; // the toolbar page's default panel height
    w.resizable = false;
    w.transparent = true;
    w.decorations = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    return w;
}

// The deep-link entry registers the mavu scheme; the updater entry carries one endpoint and the
// public key, both taken from the configuration.
nlohmann::json plugin_settings(const Config& config) {
    return {
        {"deep-link", {{"desktop", {{"schemes", {"mavu"}}}}}},
        {"updater",
         {{"endpoints", nlohmann::json::array({config.update_endpoint})},
          {"pubkey", config.update_pubkey}}},
    };
}

AppConfiguration app_configuration(const Config& config) {
    AppConfiguration c;
    c.app_name = config.app_name;
    c.app_version = config.app_version;
    c.app_identifier = config.app_identifier;
    c.startup_windows = {toolbar_window()};
    c.content_security_policy = std::nullopt;
    // Kept as configuration only: the shell serves no local-file scheme (see the shell).
    c.local_file_access = true;
    // $TEMP and $HOME are literal placeholders in these patterns; nothing here expands them.
    c.local_file_scope_allow = {"$TEMP/**", "/var/folders/**", "/tmp/**", "$HOME/**"};
    c.local_file_scope_deny = {};
    c.global_page_api = true;
    c.private_window_api = true;
    c.app_icon = "icons/icon.png";
    c.plugin_settings = plugin_settings(config);
    return c;
}

PackageInfo package_info(const Config& config) {
    return {
        .name = config.app_name,
        .version = config.app_version,
        .authors = config.app_name,
        .description = "Mavu Screen Recorder — record, upload, and create polished product demos",
        .package_name = "mavu-recorder",
    };
}

// Copies the build-time pixels into an owned vector, because Image owns its bytes while IconPixels
// only views them.
Image window_icon() {
    const IconPixels icon = embedded_window_icon();
    return {icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
}

// What the context thread hands back to the thread that waits for it.
struct BuilderRun {
    // Points at the caller's builder, which outlives the thread because run_context_builder joins
    // before returning.
    const std::function<AppContext()>* builder;
    // Set only on success, so an empty optional after the join is how the waiting thread
    // recognises a failure.
    std::optional<AppContext> context;
    std::string failure;
};

// Thread entry: catch_at_boundary hands any failure text to the second callback, which stores it
// for the joining thread.
void* run_builder(void* arg) {
    auto* run = static_cast<BuilderRun*>(arg);
    catch_at_boundary([run] { run->context = (*run->builder)(); },
                      [run](std::string_view words) { run->failure = words; });
    return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    exit_process(101);
}

// Turns line breaks into spaces so the fatal message stays on one line of standard error; for
// example "a\nb" becomes "a b".
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

} // namespace

AppContext build_app_context(const Config& config) {
    AppContext context;
    context.config = app_configuration(config);
    context.package = package_info(config);
    context.default_window_icon = window_icon();
    context.assets = asset_map();
    context.script_hashes = asset_script_hashes();
    // Points at a constant with static storage, so the pointer stays valid for the whole process.
    context.capability = &page_capability();
    return context;
}

AppContext run_context_builder(const std::function<AppContext()>& builder) {
    BuilderRun run{&builder, std::nullopt, {}};

    // Each step runs only if the previous one returned 0, so rc ends up holding the first error
    // code; the attribute object is destroyed before the join whenever it was initialised.
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, run_builder, &run);
        pthread_attr_destroy(&attr);
        // Joining makes run's fields readable here and keeps both builder and run alive for the
        // thread's whole life.
        if (rc == 0) rc = pthread_join(thread, nullptr);
    }
    if (rc != 0)
        fatal("unable to create thread with 8MiB stack: " + std::system_category().message(rc));
    // No context after a successful join means the builder failed; its message is flattened to one
    // line.
    if (!run.context)
        fatal("the generated application context failed during its creation: " +
              one_line(run.failure));
    return std::move(*run.context);
}

// config is captured by reference, which stays valid because run_context_builder joins the thread
// before returning.
AppContext build_app_context_on_own_thread(const Config& config) {
    return run_context_builder([&config] { return build_app_context(config); });
}
