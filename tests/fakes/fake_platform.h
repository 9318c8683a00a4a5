// A desktop with configurable displays, pointer and cursor images, recording every panel and
// desktop request.
#pragma once

#include "platform.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

class FakePlatform final : public Platform {
public:
    struct Panel {
        PanelSpec spec;
        Rect frame;
        std::optional<PanelSharing> sharing{}; // empty until set
        bool ordered_front = false;
        bool closed = false;
    };

    FakePlatform();

    DisplayId main_display_id() override;
    bool display_is_active(DisplayId id) override;
    Rect display_bounds(DisplayId id) override;
    // The active display holding the pointer set with set_pointer.
    std::optional<PointerDisplay> pointer_display() override;
    std::optional<DisplayId> window_display(std::uint32_t window_id) override;

    std::optional<PointerState> pointer_state() override;
    std::optional<std::vector<std::uint8_t>> standard_cursor_image(StandardCursor c) override;
    std::shared_ptr<const std::vector<std::uint8_t>> current_cursor_image() override;

    void move_window(NativeWindow window, double x, double y) override;

    void set_activation_policy(ActivationPolicy policy) override;
    int shielding_window_level() override { return shielding_level; }
    NativeWindow make_panel(NativeWindow window, const PanelSpec& spec) override;
    Rect panel_frame(NativeWindow panel) override;
    int panel_level(NativeWindow panel) override;
    void set_panel_frame(NativeWindow panel, const Rect& frame) override;
    void set_panel_top_left(NativeWindow panel, double x, double y) override;
    void set_panel_sharing(NativeWindow panel, PanelSharing sharing) override;
    void order_front(NativeWindow panel) override;
    void order_out(NativeWindow panel) override;
    void close_panel(NativeWindow panel) override;
    void watch_presses_outside(NativeWindow panel, std::function<void()> on_press) override;
    void clear_backgrounds(NativeWindow window) override;
    void set_collection_behavior(NativeWindow window, unsigned behavior) override;
    void set_desktop_content_hidden(bool hidden) override;

    // ---- test controls (set before use, or under the fake's own lock through the setters)
    void set_display(DisplayId id, Rect bounds, bool active = true);
    void set_main_display(DisplayId id);
    void set_pointer(std::optional<PointerState> state);
    void set_standard_cursor(StandardCursor c, std::optional<std::vector<std::uint8_t>> image);
    void set_current_cursor(std::optional<std::vector<std::uint8_t>> image);
    // How long loading a cursor image takes: each standard image there is, and the current image
    // the first time it is handed out (a new cursor, whose size may need the theme's images
    // loaded).
    void set_cursor_load_time(std::chrono::milliseconds time);
    // Runs at the start of every display lookup, outside the fake's lock: a test holds a
    // caller there.
    void on_display_lookup(std::function<void()> hook);
    void set_window_display(std::uint32_t window_id, std::optional<DisplayId> display);
    // A press outside the panel, as the desktop would report it; false when nobody watches.
    bool press_outside(NativeWindow panel);

    std::vector<std::string> calls();
    std::optional<Panel> panel(NativeWindow handle);
    std::optional<ActivationPolicy> activation_policy();
    std::vector<bool> desktop_hidden_calls();

    int shielding_level = 1000;

private:
    std::mutex mutex_;
    std::map<DisplayId, std::pair<Rect, bool>> displays_;
    DisplayId main_ = 1;
    std::optional<PointerState> pointer_ = PointerState{};
    std::map<StandardCursor, std::vector<std::uint8_t>> standard_;
    // A new object at every change, as the X11 layer hands them out.
    std::shared_ptr<const std::vector<std::uint8_t>> current_;
    std::shared_ptr<const std::vector<std::uint8_t>> handed_out_;
    std::chrono::milliseconds cursor_load_time_{0};
    std::function<void()> display_lookup_hook_;
    std::map<NativeWindow, Panel> panels_;
    std::map<std::uint32_t, DisplayId> window_displays_;
    std::map<NativeWindow, std::function<void()>> press_watchers_;
    std::vector<std::string> calls_;
    std::optional<ActivationPolicy> policy_;
    std::vector<bool> desktop_hidden_;
};
