// The parts of X11Platform that the cursor tests and benchmarks do not exercise, so they can
// link the cursor part alone.
#include "platform/x11_platform.h"

// Gives the rest of X11Platform inert bodies: the defaulted constructor and destructor, queries
// that answer zero, false, an empty Rect or an empty optional, and window and panel operations
// that do nothing.
X11Platform::X11Platform() = default;
X11Platform::~X11Platform() = default;
void X11Platform::DisplaysDeleter::operator()(Displays*) const {}

DisplayId X11Platform::main_display_id() {
    return 0;
}
bool X11Platform::display_is_active(DisplayId) {
    return false;
}
Rect X11Platform::display_bounds(DisplayId) {
    return {};
}
void X11Platform::move_window(NativeWindow, double, double) {}
void X11Platform::set_activation_policy(ActivationPolicy) {}
int X11Platform::shielding_window_level() {
    return 0;
}
// Hands back the window it was given, so a caller keeps one handle for the later panel calls.
NativeWindow X11Platform::make_panel(NativeWindow window, const PanelSpec&) {
    return window;
}
Rect X11Platform::panel_frame(NativeWindow) {
    return {};
}
int X11Platform::panel_level(NativeWindow) {
    return 0;
}
void X11Platform::set_panel_frame(NativeWindow, const Rect&) {}
void X11Platform::set_panel_top_left(NativeWindow, double, double) {}
void X11Platform::set_panel_sharing(NativeWindow, PanelSharing) {}
void X11Platform::order_front(NativeWindow) {}
void X11Platform::order_out(NativeWindow) {}
void X11Platform::close_panel(NativeWindow) {}
void X11Platform::clear_backgrounds(NativeWindow) {}
void X11Platform::set_collection_behavior(NativeWindow, unsigned) {}
void X11Platform::set_desktop_content_hidden(bool) {}
// Answers with an empty optional, not a default display id.
std::optional<Platform::PointerDisplay> X11Platform::pointer_display() {
    return std::nullopt;
}
std::optional<DisplayId> X11Platform::window_display(std::uint32_t) {
    return std::nullopt;
}
// The callback is dropped without being stored, so it is never called.
void X11Platform::watch_presses_outside(NativeWindow, std::function<void()>) {}
