// The webview application shell on GTK 3 + WebKitGTK 4.1 + Ayatana AppIndicator: one
// GtkApplication (single instance; a second start hands its mavu: URLs to the running one),
// windows by label holding one WebKitWebView each, the page bridge, events, the tray, exit and
// restart.
//
// NativeWindow: on this shell a window's native handle is its GtkWindow* (a toplevel whose only
// child is the window's WebKitWebView). The platform layer may call gtk_window_* and gdk_* on
// it, on the main thread only. It stays valid until the window is closed.
//
// Pages: the program's own pages are served from the asset map as mavu-app://localhost/<page>
// (a secure, CORS-enabled scheme; the query reaches the page), only to the windows built on one
// of them, which show that page and nothing else. Every top frame gets
// window.mavuShell = { invoke(cmd, args) → Promise, listen(event, handler) → Promise<unlisten> }.
// Calls are accepted only from the top frame of the committed document, when it is one of the
// program's pages in such a window or a page of the web base's origin (bridge.h tells how).
#pragma once

#include "app_handle.h"
#include "page_bridge/context.h"
#include "page_bridge/dispatcher.h"
#include "platform.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ShellOptions {
    // Pages of this origin (besides the program's own) may call the program.
    std::string web_base_url;
    // Serves a request path of the program's own pages.
    std::function<std::optional<ResolvedAsset>(std::string_view path)> resolve_asset;
    // Whether a page may call one of the shell's built-in commands.
    std::function<bool(std::string_view window_label, bool local_page, std::string_view command)>
        page_command_allowed;
    // The desktop, which places the windows built at a position. Outlives the shell.
    Platform* platform = nullptr;
    // Where the web views keep local storage and cookies across runs, and their caches.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
};

class Shell final : public AppHandle {
public:
    Shell();
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Page calls of commands the shell does not provide itself go here; false: not handled.
    void set_invoke_handler(std::function<bool(Invocation)> handler);
    // Runs once on the main thread, right after the configured windows exist.
    void set_setup_hook(std::function<void()> hook);

    // Reads the command line as the application will, before anything has started: the program
    // takes mavu: URLs and no options but --help. A wrong command line prints its message
    // ("Unknown option --bogus-option") to standard error and answers 1; --help prints the usage
    // and answers 0; nothing: go on and start.
    static std::optional<int> check_command_line(int argc, char** argv);

    // Opens the display and registers the application (finding a running instance, if any).
    std::expected<void, std::string> build(const AppContext& context, ShellOptions options);
    // Runs the event loop. In the first instance: until an exit is requested; the result is the
    // requested exit code. In a later instance: hands the URLs of argv to the first and returns
    // 0. A command line that ends the start (an unknown option: its message on standard error)
    // returns at once with the application's status (1 for an error). An error when the
    // configured windows cannot be built.
    std::expected<int, std::string> run(int argc, char** argv);

    // ---- AppHandle
    bool window_exists(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    std::expected<void, std::string> build_window(const WindowSpec& spec) override;
    void show_window(const std::string& label) override;
    void hide_window(const std::string& label) override;
    void focus_window(const std::string& label) override;
    void set_keep_above(const std::string& label, bool above) override;
    void close_window(const std::string& label) override;
    void eval(const std::string& label, const std::string& script) override;
    void eval_after_load(const std::string& label, const std::string& script) override;
    void navigate(const std::string& label, const std::string& url) override;
    void on_close_requested(const std::string& label, std::function<void()> handler) override;
    std::optional<NativeWindow> native_window(const std::string& label) override;
    void run_on_main_sync(std::function<void()> fn) override;
    std::expected<void, std::string> emit(const std::string& event,
                                          const nlohmann::json& payload) override;
    void listen(const std::string& event,
                std::function<void(const std::string& payload)> handler) override;
    std::expected<void, std::string> create_tray(TraySpec spec) override;
    std::expected<void, std::string> set_menu_item(const std::string& id, bool enabled,
                                                   const std::string& title) override;
    std::expected<void, std::string> set_tray_tooltip(const std::string& tooltip) override;
    std::optional<std::filesystem::path> resource_dir() override;
    std::optional<Image> default_window_icon() override;
    void request_exit(int code) override;
    void restart() override;

    // The tray menu as it stands: id -> (enabled, title), and the tooltip.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> menu_state();
    std::string tray_tooltip();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
