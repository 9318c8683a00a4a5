// The X11 implementation of the desktop port: XRandR displays, the pointer and XFixes/Xcursor
// cursor images, and panel properties on the shell's GTK windows.
#pragma once

#include "platform.h"

#include <memory>

class X11Platform final : public Platform {
public:
    X11Platform();
    ~X11Platform() override;

    DisplayId main_display_id() override;
    bool display_is_active(DisplayId id) override;
    Rect display_bounds(DisplayId id) override;
    std::optional<PointerDisplay> pointer_display() override;
    std::optional<DisplayId> window_display(std::uint32_t window_id) override;

    std::optional<PointerState> pointer_state() override;
    std::optional<std::vector<std::uint8_t>> standard_cursor_image(StandardCursor c) override;
    std::shared_ptr<const std::vector<std::uint8_t>> current_cursor_image() override;
    void wait_between_samples(std::chrono::milliseconds period) override;

    void move_window(NativeWindow window, double x, double y) override;

    void set_activation_policy(ActivationPolicy policy) override;
    int shielding_window_level() override;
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

private:
    // Displays and panels live in x11_displays.cpp / x11_panels.cpp; the pointer and cursor
    // images in x11_cursor.cpp, which keeps a connection of its own for the sampler thread.
    // Each part is created on first use by its own file, which also defines how it is freed.
    struct Displays;
    struct Cursor;
    struct DisplaysDeleter {
        void operator()(Displays* d) const;
    };
    struct CursorDeleter {
        void operator()(Cursor* c) const;
    };
    Displays& displays();
    Cursor& cursor();
    std::unique_ptr<Displays, DisplaysDeleter> displays_;
    std::unique_ptr<Cursor, CursorDeleter> cursor_;
};
