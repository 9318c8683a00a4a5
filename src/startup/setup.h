// Start-up: turns the shell's first windows into the running program.
//
// The setup hook: run once on the main thread on the first turn of the event loop, after the
// shell has created the configured windows.
#pragma once

#include "app.h"

#include <expected>
#include <string>

// Turns the toolbar into its panel, builds the tray and starts the background work (update
// check, deep-link listener, local file server, sign-in callback server). An error ends the
// program ("Failed to setup app: ..."); so do the fatal errors of its later steps.
std::expected<void, std::string> setup_app(App& app);

// The tray icon with its menu, and the listener that offers a downloaded update in it.
std::expected<void, std::string> setup_tray(App& app);
