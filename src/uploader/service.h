// Calls of the service API on top of the HTTP client: a 401 ends the session in the pages.
#pragma once

#include "app_handle.h"
#include "uploader/http.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace uploader::http {

// Fails a service call whose token the service no longer accepts.
inline constexpr std::string_view SESSION_EXPIRED = "Session expired — please sign in again";

// True exactly for 401; then the toolbar page is told that the session ended (when a
// "toolbar" window exists). Any thread.
bool check_auth_error(std::uint16_t status, AppHandle& handle);

// Sends a prepared service request: a transport failure, a 401 (after check_auth_error) and a
// status from 400 to 599 become errors; anything else is the response.
std::expected<Response, std::string> send_authed(Client& client, const Request& request,
                                                 AppHandle& handle);

} // namespace uploader::http
