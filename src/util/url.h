// URLs as they arrive from browsers and the desktop.
#pragma once

#include <boost/url/url.hpp>
#include <string_view>

// Parses a URL the way a server facing browsers reads a request target. Browsers send some
// characters raw that the URL grammar reserves (| ^ [ ] { } in a query, a "%" that starts no
// escape): after the scheme and the authority, each such character stands for itself, as if it
// had been escaped. Valid escapes keep their meaning; an invalid one stays as it was written.
// The scheme and the authority are parsed strictly.
boost::system::result<boost::urls::url> parse_browser_url(std::string_view text);
