// The page bridge: the script every top frame gets at document start, the origin rules that
// decide which pages may call the program, and the addresses of the program's own pages.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

// The program's own pages are served from this scheme and host (e.g. "mavu-app://localhost/").
inline constexpr std::string_view APP_SCHEME = "mavu-app";
inline constexpr std::string_view APP_HOST = "localhost";

// Name of the script message channel the bridge posts to.
inline constexpr std::string_view BRIDGE_CHANNEL = "mavuShell";

// The address of an embedded page ("index.html", "overlay.html?mode=area").
std::string app_page_url(std::string_view page);

// "scheme://host[:port]" with the scheme and host in lower case and a default port left out;
// empty when the address has no host (about:, data:, a malformed address).
std::string page_origin(std::string_view uri);

enum class PageTrust {
    AppPage, // one of the program's own pages
    WebBase, // a page of the web base's origin
    Other,
};

PageTrust classify_page(std::string_view committed_uri, std::string_view web_base_origin);

// The script that defines window.mavuShell = { invoke, listen } in a top frame. Only it knows
// the window's token, which every call carries: sub-frames can reach the message channel but
// not the token.
std::string bridge_script(std::string_view token, std::string_view listen_command,
                          std::string_view unlisten_command);

// The script that hands an event to the page's listeners.
std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

} // namespace shell
