// The start-up update check and the tray's reaction to a downloaded update.
#pragma once

#include "app.h"

#include <string>

// Task: waits, checks the feed, downloads and verifies an update, installs it and emits
// "update-ready" with its version.
void check_and_download(App& app);

// Listener of "update-ready": enables and retitles the tray's restart item.
void on_update_ready(App& app, const std::string& payload);
