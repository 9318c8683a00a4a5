// The sign-in flow: the callback server on the fixed loopback port, deep links, and the rule
// that a callback is only accepted while a sign-in the user started is pending.
#pragma once

#include "app.h"

#include <string>

// Thread body: serves sign-in callbacks on 127.0.0.1 at the configured port.
void run_auth_callback_server(App& app);

// Listener of "deep-link://new-url": the payload is a JSON list of URL strings.
void on_deep_link_url(App& app, const std::string& payload);

// The user started a sign-in (the sign-in window was opened or focused).
void sign_in_started(App& app);
// The sign-in window was closed; callbacks stay accepted for a grace period.
void sign_in_window_closed(App& app);
