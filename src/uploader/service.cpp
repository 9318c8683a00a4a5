/*
 * Sends prepared service requests and turns their replies into results. send_authed sends through
 * the caller's client, lets check_auth_error tell the pages of an ended session on a 401, and
 * turns other statuses from 400 to 599 into the client's status error.
 */
#include "uploader/service.h"

#include "app_handle.h"
#include "page_bridge/page_calls.h"
#include "uploader/http.h"
#include <cstdint>
#include <expected>
#include <string>

namespace uploader::http {

bool check_auth_error(std::uint16_t status, AppHandle& handle) {
    if (status != 401) return false;
    page_calls::auth_expired(handle);
    return true;
}

std::expected<Response, std::string> send_authed(Client& client, const Request& request,
                                                 AppHandle& handle) {
    auto response = client.send(request);
    if (!response) return response;
    // The 401 check must come before is_error, which would also match 401 but would skip the
    // session notice.
    if (check_auth_error(response->status, handle))
        return std::unexpected(std::string(SESSION_EXPIRED));
    if (response->is_error()) return std::unexpected(status_error(response->status));
    return response;
}

} // namespace uploader::http
