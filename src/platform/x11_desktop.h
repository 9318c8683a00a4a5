// Inside the X11 desktop layer: what the displays part and the panels part of X11Platform keep.
// Only x11_displays.cpp, x11_panels.cpp and their tests include this.
#pragma once

#include "platform/x11_platform.h"
#include "x11_monitors.h"

#include <gtk/gtk.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _XDisplay;

using x11_monitors::Monitor;

// A monitor's rectangle in root coordinates.
Rect root_rect(const Monitor& monitor);

// Panel frames travel in screen coordinates (origin at the bottom-left corner of the main
// monitor, y up); X11 places windows in root coordinates (origin top-left, y down).
Rect screen_to_root(const Rect& frame, const Rect& main_root);
Rect root_to_screen(const Rect& root, const Rect& main_root);

// The state of the displays and panels parts (X11Platform::Displays is this).
struct X11Desktop {
    // ---- displays: any thread, on an X connection of their own
    // The monitors as they are now, the main one first; empty without a connection.
    std::vector<Monitor> monitors();
    // The main monitor's rectangle in root coordinates.
    Rect main_root();

    struct ConnectionCloser {
        void operator()(_XDisplay* display) const;
    };
    std::mutex mutex;
    std::unique_ptr<_XDisplay, ConnectionCloser> connection; // opened on first query

    // ---- panels: main thread only
    struct Panel {
        PanelKind kind = PanelKind::Toolbar;
        int level = 0;
        unsigned collection_behavior = 0;
        Rect frame; // last frame asked for, in screen coordinates
        PanelSharing sharing = PanelSharing::Hidden;
    };
    std::map<GtkWindow*, Panel> panels; // entries leave when their window is destroyed
    ActivationPolicy activation_policy = ActivationPolicy::Accessory;
    // Desktop-icon extensions this program switched off, to switch back on later.
    std::vector<std::string> desktop_icons_switched_off;
    // Panels whose window was destroyed, with their last frame. Each is held by a reference
    // (destroyed, never freed), so its address cannot come back as another window's while a
    // caller may still hold the old handle.
    std::map<GtkWindow*, Rect> destroyed_panels;
    // Button presses anywhere on the screen (XInput 2 raw events on the root window, read on a
    // connection of their own in the main loop): who is told of those outside which panel.
    struct PressWatch;
    std::unique_ptr<PressWatch> press_watch;

    X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;
    ~X11Desktop();
};

struct X11Platform::Displays : X11Desktop {};
