// A shell that records every request, for headless tests of the core. Requests take effect at
// once (there is no main loop); a test drives user actions such as closing a window itself.
#pragma once

#include "app_handle.h"

#include <map>
#include <mutex>

class FakeShell final : public AppHandle {
public:
    struct Window {
        WindowSpec spec;
        bool visible = true;
        bool focused = false;
        std::function<void()> close_handler;
    };

    // ---- AppHandle
    bool window_exists(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    std::expected<void, std::string> build_window(const WindowSpec& spec) override;
    void show_window(const std::string& label) override;
    void hide_window(const std::string& label) override;
    void focus_window(const std::string& label) override;
    // Recorded as "keep_above:LABEL:1" (or ":0"); the window's spec.always_on_top follows.
    void set_keep_above(const std::string& label, bool above) override;
    void close_window(const std::string& label) override;
    void eval(const std::string& label, const std::string& script) override;
    // Recorded as "eval_after_load:LABEL:SCRIPT"; the fake has no page loads.
    void eval_after_load(const std::string& label, const std::string& script) override;
    // Recorded as "navigate:LABEL:URL".
    void navigate(const std::string& label, const std::string& url) override;
    void on_close_requested(const std::string& label, std::function<void()> handler) override;
    std::optional<NativeWindow> native_window(const std::string& label) override;
    void run_on_main_sync(std::function<void()> fn) override { fn(); }
    std::expected<void, std::string> emit(const std::string& event,
                                          const nlohmann::json& payload) override;
    void listen(const std::string& event,
                std::function<void(const std::string& payload)> handler) override;
    std::expected<void, std::string> create_tray(TraySpec spec) override;
    std::expected<void, std::string> set_menu_item(const std::string& id, bool enabled,
                                                   const std::string& title) override;
    std::expected<void, std::string> set_tray_tooltip(const std::string& tooltip) override;
    std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
    std::optional<Image> default_window_icon() override { return default_icon_; }
    void request_exit(int code) override;
    void restart() override;

    // ---- test controls
    // Adds a window as if the shell had built it (no call is recorded).
    void add_window(const std::string& label, WindowSpec spec = {});
    // The user closes the window: its close handler runs, then it is gone.
    void user_closes(const std::string& label);
    // Makes the next builds fail with this text (empty: succeed).
    void fail_builds_with(std::string error);
    void set_native_handles(bool available);

    // ---- what happened
    std::vector<std::string> calls(); // "show:toolbar", "build:overlay", ...
    // Evaluated in that window, at once or after its load, in call order.
    std::vector<std::string> scripts(const std::string& label);
    std::optional<Window> window(const std::string& label);
    std::vector<std::pair<std::string, nlohmann::json>> emitted();
    std::optional<TraySpec> tray();
    std::map<std::string, std::pair<bool, std::string>> menu_items(); // id -> (enabled, title)
    std::string tooltip();
    std::optional<int> exit_code();
    int restarts();

    std::optional<std::filesystem::path> resource_dir_;
    std::optional<Image> default_icon_;

private:
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, nlohmann::json>> emitted_;
    std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners_;
    std::optional<TraySpec> tray_;
    std::map<std::string, std::pair<bool, std::string>> menu_;
    std::string tooltip_;
    std::optional<int> exit_code_;
    int restarts_ = 0;
    std::string build_error_;
    bool native_handles_ = true;
};
