// How the shell's transparent windows let the desktop show through their pages.
#pragma once

#include "shell/gobject_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

// Rendering settings for the program's own pages; see_through for pages of transparent windows.
GObjectPtr<WebKitSettings> own_page_settings(bool see_through);

// Prepares a window that is not yet realized, holding a web view with a transparent page, so
// that the desktop shows wherever the page draws nothing.
void make_see_through(GtkWindow* window, WebKitWebView* view);

} // namespace shell
