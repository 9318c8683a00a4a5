/*
 * Implements the recording shell. Each AppHandle call takes mutex_, appends a text entry such as
 * "show:toolbar" to calls_, and updates the windows_ map, tray, menu or exit state at once. The
 * query methods return copies of that state under the same lock. Test controls such as add_window,
 * user_closes and fail_builds_with change the state directly and record nothing. Handlers from
 * listen and on_close_requested are copied out and run with the lock released, so they may call
 * back into the shell.
 */
#include "fake_shell.h"

bool FakeShell::window_exists(const std::string& label) {
    std::lock_guard g(mutex_);
    return windows_.contains(label);
}

std::vector<std::string> FakeShell::window_labels() {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_)
        out.push_back(label);
    return out;
}

// The call is recorded before any check, so a failed build still shows up as "build:LABEL". A set
// build_error_ wins over the duplicate-label check. On success the window starts with the spec's
// own visible and focus flags.
std::expected<void, std::string> FakeShell::build_window(const WindowSpec& spec) {
    std::lock_guard g(mutex_);
    calls_.push_back("build:" + spec.label);
    if (!build_error_.empty()) return std::unexpected(build_error_);
    if (windows_.contains(spec.label))
        return std::unexpected("a window with the label `" + spec.label + "` already exists");
    windows_[spec.label] = Window{spec, spec.visible, spec.focus, {}};
    return {};
}

// Unknown labels are recorded but change nothing; the same holds for hide, focus and keep_above.
void FakeShell::show_window(const std::string& label) {
    std::lock_guard g(mutex_);
    calls_.push_back("show:" + label);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = true;
}

void FakeShell::hide_window(const std::string& label) {
    std::lock_guard g(mutex_);
    calls_.push_back("hide:" + label);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = false;
}

// Only this window's flag is set and no other window loses focus, so several windows can be marked
// focused at once.
void FakeShell::focus_window(const std::string& label) {
    std::lock_guard g(mutex_);
    calls_.push_back("focus:" + label);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.focused = true;
}

void FakeShell::set_keep_above(const std::string& label, bool above) {
    std::lock_guard g(mutex_);
    calls_.push_back("keep_above:" + label + (above ? ":1" : ":0"));
    if (auto it = windows_.find(label); it != windows_.end()) it->second.spec.always_on_top = above;
}

// Erases without running the close handler; only user_closes runs it.
void FakeShell::close_window(const std::string& label) {
    std::lock_guard g(mutex_);
    calls_.push_back("close:" + label);
    windows_.erase(label);
}

// Nothing is run: the script is only kept in calls_, where scripts() finds it.
void FakeShell::eval(const std::string& label, const std::string& script) {
    std::lock_guard g(mutex_);
    calls_.push_back("eval:" + label + ":" + script);
}

void FakeShell::eval_after_load(const std::string& label, const std::string& script) {
    std::lock_guard g(mutex_);
    calls_.push_back("eval_after_load:" + label + ":" + script);
}

void FakeShell::navigate(const std::string& label, const std::string& url) {
    std::lock_guard g(mutex_);
    calls_.push_back("navigate:" + label + ":" + url);
}

// The handler is dropped when the window doesn't exist yet. A later handler for the same window
// replaces the earlier one.
void FakeShell::on_close_requested(const std::string& label, std::function<void()> handler) {
    std::lock_guard g(mutex_);
    calls_.push_back("on_close:" + label);
    if (auto it = windows_.find(label); it != windows_.end())
        it->second.close_handler = std::move(handler);
}

std::optional<NativeWindow> FakeShell::native_window(const std::string& label) {
    std::lock_guard g(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !native_handles_) return std::nullopt;
    // The handle is the address of the window's map entry, which std::map keeps fixed until that
    // window is erased. With set_native_handles(false), every lookup is empty.
    return static_cast<NativeWindow>(&it->second);
}

std::expected<void, std::string> FakeShell::emit(const std::string& event,
                                                 const nlohmann::json& payload) {
    // Handlers are copied under the lock and run after it is released, each getting
    // payload.dump(). A handler that emits or listens would otherwise block forever on mutex_.
    // Handlers added during this emit don't run for it.
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard g(mutex_);
        emitted_.emplace_back(event, payload);
        if (auto it = listeners_.find(event); it != listeners_.end()) handlers = it->second;
    }
    for (auto& h : handlers)
        h(payload.dump());
    return {};
}

void FakeShell::listen(const std::string& event,
                       std::function<void(const std::string& payload)> handler) {
    std::lock_guard g(mutex_);
    calls_.push_back("listen:" + event);
    listeners_[event].push_back(std::move(handler));
}

std::expected<void, std::string> FakeShell::create_tray(TraySpec spec) {
    std::lock_guard g(mutex_);
    calls_.push_back("tray");
    // Separators get no entry. Each other item's enabled flag and title are keyed by its id, which
    // set_menu_item later requires.
    for (const auto& item : spec.menu)
        if (!item.separator()) menu_[item.id] = {item.enabled, item.title};
    tooltip_ = spec.tooltip;
    tray_ = std::move(spec);
    return {};
}

std::expected<void, std::string> FakeShell::set_menu_item(const std::string& id, bool enabled,
                                                          const std::string& title) {
    std::lock_guard g(mutex_);
    auto it = menu_.find(id);
    // Only ids from a created tray succeed, and the change isn't added to calls_.
    if (it == menu_.end()) return std::unexpected("no menu item `" + id + "`");
    it->second = {enabled, title};
    return {};
}

std::expected<void, std::string> FakeShell::set_tray_tooltip(const std::string& tooltip) {
    std::lock_guard g(mutex_);
    tooltip_ = tooltip;
    return {};
}

void FakeShell::request_exit(int code) {
    std::lock_guard g(mutex_);
    calls_.push_back("exit:" + std::to_string(code));
    // Only stores the code; nothing stops.
    exit_code_ = code;
}

void FakeShell::restart() {
    std::lock_guard g(mutex_);
    calls_.push_back("restart");
    ++restarts_;
}

void FakeShell::add_window(const std::string& label, WindowSpec spec) {
    std::lock_guard g(mutex_);
    spec.label = label;
    // Replaces any window with that label; the new one is visible and unfocused.
    windows_[label] = Window{spec, true, false, {}};
}

void FakeShell::user_closes(const std::string& label) {
    std::function<void()> handler;
    {
        std::lock_guard g(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // The handler is copied so that it runs unlocked. The window is erased afterwards, so a
        // handler that already closed it leaves nothing to erase.
        handler = it->second.close_handler;
    }
    if (handler) handler();
    std::lock_guard g(mutex_);
    windows_.erase(label);
}

void FakeShell::fail_builds_with(std::string error) {
    std::lock_guard g(mutex_);
    build_error_ = std::move(error);
}

void FakeShell::set_native_handles(bool available) {
    std::lock_guard g(mutex_);
    native_handles_ = available;
}

std::vector<std::string> FakeShell::calls() {
    std::lock_guard g(mutex_);
    return calls_;
}

std::vector<std::string> FakeShell::scripts(const std::string& label) {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    // For example, eval("overlay", "init()") is recorded as "eval:overlay:init()" and yields
    // "init()". Both prefixes are tried on each call, so eval and eval_after_load scripts stay in
    // one call order.
    for (const auto& c : calls_)
        for (std::string prefix : {"eval:" + label + ":", "eval_after_load:" + label + ":"})
            if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
    return out;
}

std::optional<FakeShell::Window> FakeShell::window(const std::string& label) {
    std::lock_guard g(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // A copy, so later changes to the window don't show in it.
    return it->second;
}

std::vector<std::pair<std::string, nlohmann::json>> FakeShell::emitted() {
    std::lock_guard g(mutex_);
    return emitted_;
}

std::optional<TraySpec> FakeShell::tray() {
    std::lock_guard g(mutex_);
    return tray_;
}

std::map<std::string, std::pair<bool, std::string>> FakeShell::menu_items() {
    std::lock_guard g(mutex_);
    return menu_;
}

std::string FakeShell::tooltip() {
    std::lock_guard g(mutex_);
    return tooltip_;
}

std::optional<int> FakeShell::exit_code() {
    std::lock_guard g(mutex_);
    return exit_code_;
}

int FakeShell::restarts() {
    std::lock_guard g(mutex_);
    return restarts_;
}
