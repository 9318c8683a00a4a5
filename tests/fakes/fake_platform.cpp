/*
 * Implements Platform for tests as in-memory state guarded by one mutex: displays, pointer, cursor
 * images, panels, window-to-display mappings and press watchers. Overrides that act on panels or
 * windows append a short text to calls_, which tests read in order through calls(). The set_* test
 * controls change state without recording anything. Hooks and watchers are copied under the lock
 * and run after it is released, so they may call back into the fake. Cursor getters likewise sleep
 * for the configured load time outside the lock.
 */
#include "fake_platform.h"

#include <fmt/core.h>
#include <thread>

FakePlatform::FakePlatform() {
    // Starts with display 1, active, 1440 by 900 at the origin, which matches main_'s initial
    // value of 1.
    displays_[1] = {Rect{0, 0, 1440, 900}, true};
}

DisplayId FakePlatform::main_display_id() {
    std::lock_guard g(mutex_);
    return main_;
}

bool FakePlatform::display_is_active(DisplayId id) {
    std::lock_guard g(mutex_);
    auto it = displays_.find(id);
    // Unknown ids count as inactive; the pair's second member is the active flag.
    return it != displays_.end() && it->second.second;
}

Rect FakePlatform::display_bounds(DisplayId id) {
    std::function<void()> hook;
    {
        std::lock_guard g(mutex_);
        hook = display_lookup_hook_;
    }
    // The hook runs with the lock released, so a test can hold this caller while other threads
    // keep using the fake.
    if (hook) hook();
    std::lock_guard g(mutex_);
    auto it = displays_.find(id);
    // An unknown display id gives a default-constructed Rect.
    return it == displays_.end() ? Rect{} : it->second.first;
}

std::optional<PointerState> FakePlatform::pointer_state() {
    std::lock_guard g(mutex_);
    return pointer_;
}

std::optional<std::vector<std::uint8_t>> FakePlatform::standard_cursor_image(StandardCursor c) {
    std::optional<std::vector<std::uint8_t>> image;
    std::chrono::milliseconds load{0};
    {
        std::lock_guard g(mutex_);
        auto it = standard_.find(c);
        // Returns at once, without the load delay, when no image is set for c.
        if (it == standard_.end()) return std::nullopt;
        image = it->second;
        load = cursor_load_time_;
    }
    // Sleeps outside the lock so a slow load does not block other calls into the fake.
    std::this_thread::sleep_for(load);
    return image;
}

std::shared_ptr<const std::vector<std::uint8_t>> FakePlatform::current_cursor_image() {
    std::shared_ptr<const std::vector<std::uint8_t>> current;
    std::chrono::milliseconds load{0};
    {
        std::lock_guard g(mutex_);
        current = current_;
        // Delays only when the current object differs from the one last handed out.
        // set_current_cursor makes a new object every time, so setting equal bytes again still
        // counts as new. An empty cursor never waits.
        if (current && current != handed_out_) load = cursor_load_time_;
        handed_out_ = current;
    }
    std::this_thread::sleep_for(load);
    return current;
}

void FakePlatform::set_activation_policy(ActivationPolicy policy) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("activation_policy:{}",
                                 policy == ActivationPolicy::Regular ? "regular" : "accessory"));
    policy_ = policy;
}

NativeWindow FakePlatform::make_panel(NativeWindow window, const PanelSpec& spec) {
    std::lock_guard g(mutex_);
    calls_.push_back("make_panel");
    panels_[window] = Panel{spec, spec.content_rect};
    return window;
}

Rect FakePlatform::panel_frame(NativeWindow panel) {
    std::lock_guard g(mutex_);
    // operator[] inserts a default Panel for an unknown handle, so such a handle gets an empty
    // frame.
    return panels_[panel].frame;
}

int FakePlatform::panel_level(NativeWindow panel) {
    std::lock_guard g(mutex_);
    return panels_[panel].spec.level;
}

void FakePlatform::set_panel_frame(NativeWindow panel, const Rect& frame) {
    std::lock_guard g(mutex_);
    calls_.push_back(
        fmt::format("set_frame:{},{},{},{}", frame.x, frame.y, frame.width, frame.height));
    panels_[panel].frame = frame;
}

void FakePlatform::set_panel_top_left(NativeWindow panel, double x, double y) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("set_top_left:{},{}", x, y));
    Rect& f = panels_[panel].frame;
    f.x = x;
    // frame.y is the bottom edge, so the top-left y is shifted down by the height. For example,
    // height 200 and top-left (10, 900) give origin (10, 700). Width and height are kept.
    f.y = y - f.height;
}

void FakePlatform::set_panel_sharing(NativeWindow panel, PanelSharing sharing) {
    std::lock_guard g(mutex_);
    calls_.push_back(
        fmt::format("sharing:{}", sharing == PanelSharing::Hidden ? "hidden" : "visible"));
    panels_[panel].sharing = sharing;
}

void FakePlatform::order_front(NativeWindow panel) {
    std::lock_guard g(mutex_);
    calls_.push_back("order_front");
    panels_[panel].ordered_front = true;
}

void FakePlatform::order_out(NativeWindow panel) {
    std::lock_guard g(mutex_);
    calls_.push_back("order_out");
    panels_[panel].ordered_front = false;
}

void FakePlatform::close_panel(NativeWindow panel) {
    std::lock_guard g(mutex_);
    calls_.push_back("close_panel");
    panels_[panel].closed = true;
}

// Only recorded; no window position is stored.
void FakePlatform::move_window(NativeWindow, double x, double y) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("move_window:{},{}", x, y));
}

void FakePlatform::clear_backgrounds(NativeWindow) {
    std::lock_guard g(mutex_);
    calls_.push_back("clear_backgrounds");
}

void FakePlatform::set_collection_behavior(NativeWindow, unsigned behavior) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("collection_behavior:{}", behavior));
}

// Kept in a separate list rather than calls_, and read back through desktop_hidden_calls().
void FakePlatform::set_desktop_content_hidden(bool hidden) {
    std::lock_guard g(mutex_);
    desktop_hidden_.push_back(hidden);
}

void FakePlatform::set_display(DisplayId id, Rect bounds, bool active) {
    std::lock_guard g(mutex_);
    displays_[id] = {bounds, active};
}

void FakePlatform::set_main_display(DisplayId id) {
    std::lock_guard g(mutex_);
    main_ = id;
}

void FakePlatform::set_pointer(std::optional<PointerState> state) {
    std::lock_guard g(mutex_);
    pointer_ = state;
}

void FakePlatform::set_standard_cursor(StandardCursor c,
                                       std::optional<std::vector<std::uint8_t>> image) {
    std::lock_guard g(mutex_);
    // An empty image removes the entry, so standard_cursor_image returns nullopt for c afterwards.
    if (image)
        standard_[c] = std::move(*image);
    else
        standard_.erase(c);
}

void FakePlatform::set_current_cursor(std::optional<std::vector<std::uint8_t>> image) {
    std::lock_guard g(mutex_);
    // Makes a fresh shared object on every set, so current_cursor_image treats each set as a new
    // cursor.
    current_ =
        image ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*image)) : nullptr;
}

void FakePlatform::set_cursor_load_time(std::chrono::milliseconds time) {
    std::lock_guard g(mutex_);
    cursor_load_time_ = time;
}

std::vector<std::string> FakePlatform::calls() {
    std::lock_guard g(mutex_);
    return calls_;
}

std::optional<FakePlatform::Panel> FakePlatform::panel(NativeWindow handle) {
    std::lock_guard g(mutex_);
    auto it = panels_.find(handle);
    if (it == panels_.end()) return std::nullopt;
    return it->second;
}

std::optional<ActivationPolicy> FakePlatform::activation_policy() {
    std::lock_guard g(mutex_);
    return policy_;
}

std::vector<bool> FakePlatform::desktop_hidden_calls() {
    std::lock_guard g(mutex_);
    return desktop_hidden_;
}

void FakePlatform::on_display_lookup(std::function<void()> hook) {
    std::lock_guard g(mutex_);
    display_lookup_hook_ = std::move(hook);
}

std::optional<Platform::PointerDisplay> FakePlatform::pointer_display() {
    std::lock_guard g(mutex_);
    if (!pointer_) return std::nullopt;
    // Scans displays in ascending id order and skips inactive ones, so when active displays
    // overlap, the lowest id wins.
    for (const auto& [id, display] : displays_) {
        const auto& [b, active] = display;
        // Bounds are half-open. With the default 1440-wide display, x 1439 is inside and x 1440 is
        // outside.
        if (active && pointer_->x >= b.x && pointer_->x < b.x + b.width && pointer_->y >= b.y &&
            pointer_->y < b.y + b.height)
            return PointerDisplay{id, pointer_->left_pressed};
    }
    return std::nullopt;
}

std::optional<DisplayId> FakePlatform::window_display(std::uint32_t window_id) {
    std::lock_guard g(mutex_);
    auto it = window_displays_.find(window_id);
    if (it == window_displays_.end()) return std::nullopt;
    return it->second;
}

void FakePlatform::set_window_display(std::uint32_t window_id, std::optional<DisplayId> display) {
    std::lock_guard g(mutex_);
    if (display)
        window_displays_[window_id] = *display;
    else
        window_displays_.erase(window_id);
}

void FakePlatform::watch_presses_outside(NativeWindow panel, std::function<void()> on_press) {
    std::lock_guard g(mutex_);
    calls_.push_back("watch_presses_outside");
    // A later watcher for the same panel replaces the earlier one.
    press_watchers_[panel] = std::move(on_press);
}

bool FakePlatform::press_outside(NativeWindow panel) {
    std::function<void()> watcher;
    {
        std::lock_guard g(mutex_);
        auto it = press_watchers_.find(panel);
        if (it == press_watchers_.end()) return false;
        watcher = it->second;
    }
    // Runs on the caller's thread with the lock released, so the watcher may call back into the
    // fake.
    watcher();
    return true;
}
