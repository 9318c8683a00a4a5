// The page a window of the service shows when the service's page cannot be loaded: the
// program's own words, with a way to try again, in place of the network library's error text.
#pragma once

#include <string>
#include <string_view>

namespace shell {

enum class Unreachable {
    NoConnection, // refused, no such host, no network, a broken reply
    NotSecure,    // the connection could not be made secure (certificate, TLS)
};

// The page as HTML. Try Again loads the address that failed; nothing else of the address is
// shown, and the page runs no script and loads nothing.
std::string unreachable_page(std::string_view failed_uri, Unreachable why);

} // namespace shell
