// The core's port to the webview application shell: windows by label, page scripts, events,
// the tray and the application's life. The GTK/WebKit shell implements it; tests use a fake.
//
// Threading: every method may be called from any thread unless it says otherwise. Window
// requests and script evaluations are posted to the main loop (also from the main thread) and
// skipped when no window has the label by then; their failures are not reported.
#pragma once

#include "image.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Opaque handle of a native window (the shell's toplevel), handed to the platform layer.
using NativeWindow = void*;

struct WindowSpec {
    std::string label;
    // An embedded page ("overlay.html?mode=...") or, when remote, an absolute URL.
    std::string url;
    bool remote = false;
    std::string title;
    std::optional<std::pair<double, double>> inner_size;
    std::optional<std::pair<double, double>> min_size;
    // Top-left corner in global display coordinates (points, origin at the main display's
    // top-left corner, y down).
    std::optional<std::pair<double, double>> position;
    bool resizable = true;
    bool decorations = true;
    bool center = false;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
};

struct MenuItemSpec {
    std::string id; // empty for a separator
    std::string title;
    bool enabled = true;
    bool separator() const { return id.empty(); }
};

struct TraySpec {
    Image icon;
    bool icon_is_template = false;
    std::vector<MenuItemSpec> menu;
    bool menu_on_left_click = false;
    std::string tooltip;
    std::function<void(const std::string& item_id)> on_menu_event; // runs on the main thread
};

// The event the shell emits when the program is opened with a deep link; its payload is a JSON
// list of the URL strings.
inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // ---- windows
    virtual bool window_exists(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // Builds a window; from a worker thread this waits until the main loop has built it.
    virtual std::expected<void, std::string> build_window(const WindowSpec& spec) = 0;
    virtual void show_window(const std::string& label) = 0;
    virtual void hide_window(const std::string& label) = 0;
    virtual void focus_window(const std::string& label) = 0;
    // Keeps the window above ordinary windows, or lets them cover it again.
    virtual void set_keep_above(const std::string& label, bool above) = 0;
    virtual void close_window(const std::string& label) = 0;
    virtual void eval(const std::string& label, const std::string& script) = 0;
    // The same, once the window's page has finished loading: at once when no load is under way,
    // else held (in order) until the load under way ends. A script sent while a new page loads
    // would otherwise run in the page being left, or in none.
    virtual void eval_after_load(const std::string& label, const std::string& script) = 0;
    // Loads the address as the window's new page (a window made for remote pages). Scripts sent
    // with eval_after_load after this wait for that page; a navigation by script would start
    // only once the page runs it, and scripts sent meanwhile would reach the page being left.
    virtual void navigate(const std::string& label, const std::string& url) = 0;
    // Runs on the main thread when the user asks to close the window; the close goes ahead.
    virtual void on_close_requested(const std::string& label, std::function<void()> handler) = 0;
    // Main thread only: the window's native handle, when it has one.
    virtual std::optional<NativeWindow> native_window(const std::string& label) = 0;
    // Runs fn on the main thread and waits for it (inline when already on the main thread).
    virtual void run_on_main_sync(std::function<void()> fn) = 0;

    // ---- events
    // Native listeners run synchronously on the emitting thread; pages get it posted.
    virtual std::expected<void, std::string> emit(const std::string& event,
                                                  const nlohmann::json& payload) = 0;
    // A native listener; it receives the payload as JSON text.
    virtual void listen(const std::string& event,
                        std::function<void(const std::string& payload)> handler) = 0;

    // ---- tray (create on the main thread; changes may come from any thread)
    virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
    virtual std::expected<void, std::string> set_menu_item(const std::string& id, bool enabled,
                                                           const std::string& title) = 0;
    virtual std::expected<void, std::string> set_tray_tooltip(const std::string& tooltip) = 0;

    // ---- application
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    virtual std::optional<Image> default_window_icon() = 0;
    // Asks the main loop to end; the process then exits with the code.
    virtual void request_exit(int code) = 0;
    // Starts a new instance of the program and ends this one. The program is tried before this
    // instance lets go of anything; when it cannot be started, this instance runs on as the
    // running one and logs why ("[Mavu] restart failed: ..."). From the main thread the work
    // goes on in the background and this returns at once; from any other thread it returns
    // only when the restart failed.
    virtual void restart() = 0;
};
