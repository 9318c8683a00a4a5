// The sign-in flow: the callback server on the fixed loopback port, deep links, and the rule
// that a callback is only accepted while a sign-in the user started is pending.
#pragma once

#include "app.h"
#include "util/net.h"

#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

// Thread body: serves sign-in callbacks on 127.0.0.1 at the configured port for the life of the
// process. A port that cannot be bound is logged and ends the thread.
void run_auth_callback_server(App& app);

// Serves the listener's connections one at a time; returns once the listener is shut down.
void serve_auth_callbacks(App& app, int listener_fd);

// Completes a sign-in from the query of a callback URL (token, workspaceId, name).
void handle_auth_url(App& app, boost::urls::url_view url);

// Listener of DEEP_LINK_EVENT: the payload is a JSON list of URL strings.
void on_deep_link_url(App& app, const std::string& payload);

// The user started a sign-in (the sign-in window was opened or focused).
void sign_in_started(App& app);
// The sign-in window was closed; callbacks stay accepted for a grace period.
void sign_in_window_closed(App& app);

// Tests replace the clock that measures the grace period.
using SignInClock = std::function<std::chrono::steady_clock::time_point()>;
void set_sign_in_clock(SignInClock clock);
