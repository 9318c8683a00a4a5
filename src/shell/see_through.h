// How the shell's transparent windows let the desktop show through their pages.
//
// With a compositor the window's alpha does it: each draw starts from a transparent window
// and the page draws over it. Without one (plain X window managers) alpha means nothing to
// the screen, so a see-through window is cut to the pixels its page draws (an X shape), and
// behind the page it draws a still of the desktop taken as it was shown, before it was on
// screen. The program's other see-through windows are left out of that still, so a toolbar
// that later changes size or moves leaves no image of itself behind in it. With a compositor the
// window's input is cut the same way, so clicks on what the page leaves transparent reach the
// windows beneath. Both follow the compositor coming or going while the program runs.
#pragma once

#include "shell/gobject_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

// Rendering settings for the program's own pages; see_through for pages of transparent windows.
GObjectPtr<WebKitSettings> own_page_settings(bool see_through);

// How web processes paint: sets their environment, so it must run before the first one starts
// and while the program has only its main thread. A choice the user made in the environment
// stands.
void choose_web_painting();

// Prepares a window that is not yet realized, holding a web view with a transparent page, so
// that the desktop shows wherever the page draws nothing.
void make_see_through(GtkWindow* window, WebKitWebView* view);

} // namespace shell
