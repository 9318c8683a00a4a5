// Inside the shell: its windows, the application and the state shared between threads.
#pragma once

#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/shell.h"
#include "shell/unreachable_page.h"
#include "util/mutex.h"

#include <atomic>
#include <gtk/gtk.h>
#include <map>
#include <set>
#include <webkit2/webkit2.h>

namespace shell {

// Names of the built-in page commands the shell implements (the access list names them all).
namespace builtin {
inline constexpr std::string_view EMIT = "event:emit";
inline constexpr std::string_view EMIT_TO = "event:emit_to";
inline constexpr std::string_view LISTEN = "event:listen";
inline constexpr std::string_view UNLISTEN = "event:unlisten";
inline constexpr std::string_view APP_NAME = "app:name";
inline constexpr std::string_view APP_VERSION = "app:version";
inline constexpr std::string_view APP_IDENTIFIER = "app:identifier";
inline constexpr std::string_view APP_BUNDLE_TYPE = "app:bundle_type";
inline constexpr std::string_view APP_SHELL_VERSION = "app:shell_version";
inline constexpr std::string_view APP_ADD_LISTENER = "app:add_listener";
inline constexpr std::string_view APP_REMOVE_LISTENER = "app:remove_listener";
} // namespace builtin

using ::DEEP_LINK_EVENT;

// One window: a GTK toplevel holding one web view. Lives on the main thread.
struct ShellWindow {
    Shell::Impl* owner = nullptr;
    std::string label;
    GtkWindow* window = nullptr; // GTK owns it until it is destroyed
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content; // this window's own bridge scripts and channel
    bool own_pages_only = false; // made for the program's pages: shows them and nothing else
    bool page_requested = false; // an own window's one navigation, the shell's load, has begun
    // The document that owns the view, as of its load's commit.
    std::string committed_uri;
    PageTrust trust = PageTrust::Other;
    std::string key;                       // what the bridge's world posts with in this document
    std::string refusal;                   // why this document's calls are refused, if they are
    bool refusal_logged = false;           // a refused call of this document has been logged
    std::optional<std::string> failed_uri; // a failed load whose error page is yet to commit
    std::map<std::string, int, std::less<>> page_listeners; // event -> listeners of the page
    std::vector<std::function<void()>> close_handlers;
    bool loading = false;                  // a page load is under way (page_loads.cpp)
    bool navigation_asked = false;         // the shell asked for a load that has not started
    std::vector<std::string> held_scripts; // to evaluate once it has finished

    ~ShellWindow();
};

class Tray;

// Keeps the window's `loading` flag from the load about to start to the end of the last load, and
// evaluates the held scripts when it ends (page_loads.cpp).
void track_page_loads(ShellWindow& window);

} // namespace shell

struct Shell::Impl {
    const AppContext* context = nullptr;
    ShellOptions options;
    std::string web_base_origin;
    std::vector<std::string> deep_link_schemes;
    std::filesystem::path executable;
    GObjectPtr<GtkApplication> app;
    GObjectPtr<WebKitWebContext> web_context;
    GObjectPtr<WebKitSettings> own_page_settings;         // shared by the program's own pages
    GObjectPtr<WebKitSettings> see_through_page_settings; // ... in transparent windows
    std::function<bool(Invocation)> invoke_handler;
    std::function<void()> setup_hook;
    std::atomic<int> exit_code{0};
    bool remote = false; // another instance runs; this one only hands over its URLs
    std::atomic<bool> restarting{false};

    // ---- main thread only
    bool started = false;
    std::optional<std::string> start_error;
    std::map<std::string, std::unique_ptr<shell::ShellWindow>, std::less<>> windows;
    std::vector<std::string> pending_deep_links;
    std::unique_ptr<shell::Tray> tray;

    // ---- any thread
    Mutex<std::set<std::string, std::less<>>> labels;
    Mutex<std::map<std::string, std::vector<std::function<void(const std::string&)>>, std::less<>>>
        listeners;
    Mutex<std::vector<std::pair<std::string, std::pair<bool, std::string>>>> menu;
    Mutex<std::optional<std::string>> tooltip; // nothing until the tray exists

    Impl();
    ~Impl();

    // shell.cpp
    void on_startup(GApplication* application);
    void start(); // the configured windows, then the setup hook; once
    shell::ShellWindow* find(std::string_view label);
    void with_window(const std::string& label, std::function<void(shell::ShellWindow&)> fn);
    void forget_window(shell::ShellWindow* window);
    bool is_deep_link(std::string_view uri) const;
    void deliver_deep_links(std::vector<std::string> urls);
    void emit_to_native(std::string_view event, const std::string& payload_text);

    // restart.cpp: tries the program, then replaces this process with it; returns (after a
    // log line) when it could not. Never on the main thread.
    void restart_here();

    // window_build.cpp
    std::expected<void, std::string> build_window_here(const WindowSpec& spec);
    WebKitWebView* new_web_view(const shell::ShellWindow& window, bool transparent);
    GtkWindow* new_toplevel(const WindowSpec& spec, WebKitWebView* view);
    void watch_window(shell::ShellWindow& window);

    // bridge_window.cpp
    void attach_bridge(shell::ShellWindow& window); // before the view exists
    void watch_loads(shell::ShellWindow& window);   // once the view exists
    void on_load_committed(shell::ShellWindow& window);
    // True when the failure is answered with the program's own page (WebKit shows none).
    bool on_load_failed(shell::ShellWindow& window, WebKitLoadEvent event, const std::string& uri,
                        const GError* error);
    void show_unreachable_page(shell::ShellWindow& window, const std::string& uri,
                               shell::Unreachable why);
    gboolean decide_navigation(shell::ShellWindow& window, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type);
    void serve_app_page(WebKitURISchemeRequest* request);
    // Posted: hands the event to the listening pages (of one window, when target is set).
    void emit_to_pages(std::string event, nlohmann::json payload,
                       std::optional<std::string> target = std::nullopt);

    // bridge_calls.cpp
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer window);
    void handle_page_call(shell::ShellWindow& window, std::string command, nlohmann::json args,
                          const std::function<void(CommandResult)>& respond);
    CommandResult run_builtin(shell::ShellWindow& window, std::string_view command,
                              const nlohmann::json& args);
    bool is_builtin(std::string_view command) const;
};
