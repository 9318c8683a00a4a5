// URLs as they arrive from browsers and the desktop, and the addresses the program builds.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

// Parses a URL the way a server facing browsers reads a request target. Browsers send some
// characters raw that the URL grammar reserves (| ^ [ ] { } in a query, a "%" that starts no
// escape): after the scheme and the authority, each such character stands for itself, as if it
// had been escaped. Valid escapes keep their meaning; an invalid one stays as it was written.
// The scheme and the authority are parsed strictly.
boost::system::result<boost::urls::url> parse_browser_url(std::string_view text);

// A text as one path segment: every byte that a segment cannot carry as it stands is
// percent-encoded with upper-case digits, "/", "?", "#" and "%" among them, so that whatever an
// id holds (blanks, braces, bars, carets, text in any script) it stays one segment and reads back
// as itself. Letters, digits, "-._~", "!$&'()*+,;=", ":" and "@" stay as they are.
std::string encode_path_segment(std::string_view text);

// The web base's dashboard of a workspace ("{base}/dashboard/{id}"; an empty id gives the
// dashboard's own address ending in "/"), and the page of one content item in it
// ("{base}/dashboard/{workspace}/content/{content}"). The ids go in as path segments.
std::string dashboard_url(std::string_view web_base, std::string_view workspace_id);
std::string content_url(std::string_view web_base, std::string_view workspace_id,
                        std::string_view content_id);
