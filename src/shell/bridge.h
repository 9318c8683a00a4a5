// The page bridge: the scripts every top frame gets at document start, the origin rules that
// decide which pages may call the program, and the addresses of the program's own pages.
//
// Two scripts make the bridge. One runs in an isolated script world of the bridge's own: only
// it can post to the message channel (a channel registered in a world exists in no other
// world), and it alone holds the key of the current load, which the shell hands it at load
// commit. The other runs in the page's own world and defines window.mavuShell; it keeps
// nothing worth stealing and relays calls to the isolated world over DOM events that carry
// JSON text, matching answers to calls by a call id. No script of the page, in any frame,
// can read the key or reach the channel.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

// The program's own pages are served from this scheme and host (e.g. "mavu-app://localhost/").
inline constexpr std::string_view APP_SCHEME = "mavu-app";
inline constexpr std::string_view APP_HOST = "localhost";

// The isolated script world of the bridge, and the name of its message channel there.
inline constexpr std::string_view BRIDGE_WORLD = "mavu-bridge";
inline constexpr std::string_view BRIDGE_CHANNEL = "mavuShell";

// The address of an embedded page ("index.html", "overlay.html?mode=area").
std::string app_page_url(std::string_view page);

// Whether the address is of the program's own scheme (in any letter case).
bool is_app_scheme(std::string_view uri);

// "scheme://host[:port]" with the scheme and host in lower case and a default port left out;
// empty when the address has no host (about:, data:, a malformed address).
std::string page_origin(std::string_view uri);

enum class PageTrust {
    AppPage, // one of the program's own pages, in a window made for them
    WebBase, // a page of the web base's origin
    Other,
};

// own_window: the window was made for the program's own pages; elsewhere an address of the
// program's scheme earns no trust.
PageTrust classify_page(std::string_view committed_uri, std::string_view web_base_origin,
                        bool own_window);

// The isolated world's script: relays the page's calls to the channel with the load's key,
// holding them until the key has arrived.
std::string bridge_world_script();

// The page world's script: window.mavuShell = { invoke, listen }. listen subscribes through the
// given built-in commands.
std::string bridge_page_script(std::string_view listen_command, std::string_view unlisten_command);

// Evaluated in the isolated world at load commit: hands the load's key to the document. With an
// origin, only a document of that origin takes it (a document that has already moved on keeps
// waiting for its own).
std::string key_handover_script(std::string_view key, std::string_view origin);

// Evaluated in the isolated world: hands an event to the page's listeners.
std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

// One call as the isolated world posts it, checked against the load's key.
struct BridgeCall {
    std::string command;
    nlohmann::json args; // an object, or what the page passed
};
enum class CallCheck { Ok, StaleKey, Malformed };
CallCheck parse_bridge_call(std::string_view message, std::string_view key, BridgeCall& call);

} // namespace shell
