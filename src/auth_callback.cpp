#include "auth_callback.h"

void run_auth_callback_server(App& /*app*/) {}
void on_deep_link_url(App& /*app*/, const std::string& /*payload*/) {}
void sign_in_started(App& /*app*/) {}
void sign_in_window_closed(App& /*app*/) {}
