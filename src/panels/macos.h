// Panels: the toolbar and the overlay as windows that float above everything.
//
// Panel windows: the toolbar and the overlay float above everything, on every workspace, out of
// the taskbar; the toolbar never takes the focus. The module keeps the names the program has
// always used for these steps; the work is done by the desktop layer (Platform).
#pragma once

#include "app.h"

#include <atomic>
#include <string>

namespace macos {

// The toolbar panel: empty until configure_macos_window succeeds, then set once by the setup
// hook (main thread); read by the panel commands from any thread. Atomic, no lock.
inline std::atomic<NativeWindow> PANEL_PTR{nullptr};
// The current overlay panel: set by convert_overlay_to_panel (main thread), taken in one atomic
// exchange by whoever removes the overlay (the overlay commands and their follower thread,
// under the overlay lock).
inline std::atomic<NativeWindow> OVERLAY_PTR{nullptr};

// Told to the pages at every button press outside the toolbar panel: the toolbar closes its
// open lists, as it would for a click on itself.
inline constexpr const char* PRESS_OUTSIDE_TOOLBAR_EVENT = "toolbar-press-outside";

// The toolbar panel's fixed frame at start-up (screen coordinates, origin bottom-left, y up);
// the page sizes it itself once it has rendered.
inline constexpr Rect TOOLBAR_PANEL_FRAME{280, 800, 860, 60};

// Panels of both kinds join every workspace and stay put there, full-screen ones included.
inline constexpr unsigned PANEL_COLLECTION_BEHAVIOR = collection_behavior::CAN_JOIN_ALL_SPACES |
                                                      collection_behavior::STATIONARY |
                                                      collection_behavior::FULL_SCREEN_AUXILIARY;
// The studio window is an ordinary managed window that may go full screen on its own.
inline constexpr unsigned STUDIO_COLLECTION_BEHAVIOR =
    collection_behavior::MANAGED | collection_behavior::FULL_SCREEN_PRIMARY;

// Accessory application, and the "toolbar" window made into the floating toolbar panel.
// Main thread; failures are logged, never returned.
void configure_macos_window(App& app);

// Makes the shell's "overlay" window the overlay panel, one level below the toolbar.
// Main thread.
void convert_overlay_to_panel(App& app, NativeWindow window);

// Every web view in the window stops drawing its background. Main thread.
void fix_transparency(App& app, NativeWindow window);

// The window becomes an ordinary managed window again; a window without a native handle is
// left alone. Any thread: the work is done on the main thread.
void set_studio_collection_behavior(App& app, const std::string& label);

} // namespace macos
