// What the studio window needs from the window and panel helpers: the studio's place among the
// desktop's workspaces, and bringing the toolbar back when the window closes.
#pragma once

#include "app.h"

#include <string>

// Gives the window the studio's workspace behaviour (a normal managed window that may go full
// screen); nothing when the window has no native handle.
void set_studio_collection_behavior(App& app, const std::string& label);

// A window's close handler: shows and focuses the "toolbar" window when it exists.
void restore_toolbar_on_close(App& app);
