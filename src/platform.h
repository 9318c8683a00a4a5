// The core's port to the desktop: displays, the pointer and cursor images, panel windows and
// desktop settings. The X11 layer implements it; tests use a fake.
#pragma once

#include "app_handle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

using DisplayId = std::uint32_t;

// The standard cursors whose images identify the current cursor's shape, in comparison order.
enum class StandardCursor {
    Arrow,
    IBeam,
    PointingHand,
    Crosshair,
    OpenHand,
    ClosedHand,
    ResizeLeft,
    ResizeRight,
    ResizeUp,
    ResizeDown,
    ResizeLeftRight,
    ResizeUpDown,
    OperationNotAllowed,
    ContextualMenu,
};

struct PointerState {
    double x = 0, y = 0; // global display points
    bool left_pressed = false;
};

enum class PanelKind { Toolbar, Overlay };

// Accessory: the program's panels stay out of the taskbar (it has no Dock icon); Regular: they
// show there like any application's windows.
enum class ActivationPolicy { Regular, Accessory };

// Whether a panel may be seen in screen captures.
enum class PanelSharing { Hidden, Visible };

// How a window joins workspaces and full-screen spaces; the bits combine.
namespace collection_behavior {
inline constexpr unsigned CAN_JOIN_ALL_SPACES = 1;
inline constexpr unsigned MANAGED = 4;
inline constexpr unsigned STATIONARY = 16;
inline constexpr unsigned FULL_SCREEN_PRIMARY = 128;
inline constexpr unsigned FULL_SCREEN_AUXILIARY = 256;
} // namespace collection_behavior

// What a panel needs to become one: level, behaviour across workspaces, focus and frame.
struct PanelSpec {
    PanelKind kind = PanelKind::Toolbar;
    Rect content_rect; // screen coordinates (origin bottom-left of the main display, y up)
    int level = 0;     // higher floats above lower
    unsigned collection_behavior = 0;
    bool movable_by_background = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    // ---- displays (global coordinates: origin at the main display's top-left, y down)
    virtual DisplayId main_display_id() = 0;
    virtual bool display_is_active(DisplayId id) = 0;
    virtual Rect display_bounds(DisplayId id) = 0;
    // The display asked for when there is one and it is active; otherwise the main display. An
    // unknown or vanished display id falls back to the main one.
    DisplayId active_or_main_display(std::optional<DisplayId> id) {
        return id && display_is_active(*id) ? *id : main_display_id();
    }
    // The active display under the pointer and whether the left button is down; nothing when
    // the pointer cannot be read or lies on no display.
    struct PointerDisplay {
        DisplayId display = 0;
        bool left_pressed = false;
    };
    virtual std::optional<PointerDisplay> pointer_display() = 0;
    // The display that holds the middle of a window of the capture helper's window list (its
    // id there); nothing when the window is gone or lies on none.
    virtual std::optional<DisplayId> window_display(std::uint32_t window_id) = 0;

    // ---- pointer and cursor images (any thread)
    // Nothing when the pointer cannot be read.
    virtual std::optional<PointerState> pointer_state() = 0;
    virtual std::optional<std::vector<std::uint8_t>> standard_cursor_image(StandardCursor c) = 0;
    // The current cursor's image; the same object while the cursor stays the same, so a caller
    // can tell an unchanged cursor without looking at its bytes. Null when there is none.
    virtual std::shared_ptr<const std::vector<std::uint8_t>> current_cursor_image() = 0;
    // The pause between two samples of the pointer, on the sampling thread. A port may watch
    // for news meanwhile, so that the sample after a quiet pause needs no look of its own.
    virtual void wait_between_samples(std::chrono::milliseconds period) {
        std::this_thread::sleep_for(period);
    }

    // ---- windows (main thread)
    // Puts a window's top-left corner at a point in global coordinates; before the window is
    // shown, where it first appears.
    virtual void move_window(NativeWindow window, double x, double y) = 0;

    // ---- panels (main thread). Frames in screen coordinates: origin at the bottom-left of the
    // main display, y up.
    virtual void set_activation_policy(ActivationPolicy policy) = 0;
    virtual int shielding_window_level() = 0;
    // Turns the window into a floating panel; the returned handle names the panel.
    virtual NativeWindow make_panel(NativeWindow window, const PanelSpec& spec) = 0;
    virtual Rect panel_frame(NativeWindow panel) = 0;
    virtual int panel_level(NativeWindow panel) = 0;
    virtual void set_panel_frame(NativeWindow panel, const Rect& frame) = 0;
    virtual void set_panel_top_left(NativeWindow panel, double x, double y) = 0;
    virtual void set_panel_sharing(NativeWindow panel, PanelSharing sharing) = 0;
    virtual void order_front(NativeWindow panel) = 0;
    virtual void order_out(NativeWindow panel) = 0;
    virtual void close_panel(NativeWindow panel) = 0;
    // Calls back, on the main thread, at every button press anywhere on the screen that does not
    // land on the panel; the press itself still reaches whatever it landed on. Once per panel.
    virtual void watch_presses_outside(NativeWindow panel, std::function<void()> on_press) = 0;
    // Stops every web view in the window from drawing a background.
    virtual void clear_backgrounds(NativeWindow window) = 0;
    virtual void set_collection_behavior(NativeWindow window, unsigned behavior) = 0;

    // ---- desktop
    // Shows or hides the desktop's icons; waits for the desktop's commands, ignores failures.
    virtual void set_desktop_content_hidden(bool hidden) = 0;
};
