/*
 * Repairs browser-style URLs before strict parsing and builds dashboard links. parse_browser_url
 * copies everything before the path, as found by path_start, unchanged. It rewrites the rest byte
 * by byte, keeping valid escapes, the first "#" and characters allowed in a path or query, and
 * percent-encoding every other byte, then hands the result to parse_uri. The builders append
 * percent-encoded path segments to a base.
 */
#include "util/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the path begins: after "scheme:" and, when present, "//authority".
std::size_t path_start(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return 0;
    std::size_t start = colon + 1;
    // Without "//", as in "mailto:x", the path starts right after the colon.
    if (text.substr(start).starts_with("//")) {
        start = text.find_first_of("/?#", start + 2);
        if (start == std::string_view::npos) start = text.size();
    }
    return start;
}

} // namespace

boost::system::result<boost::urls::url> parse_browser_url(std::string_view text) {
    // What a path, a query or a fragment may hold as it stands; "?" only ends the path.
    static constexpr auto as_is = boost::urls::pchars + '/' + '?';
    static constexpr char HEX[] = "0123456789ABCDEF";

    std::size_t start = path_start(text);
    std::string escaped(text.substr(0, start));
    escaped.reserve(text.size() + text.size() / 4);
    bool in_fragment = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        // A "%" followed by two hex digits stays; any other "%" becomes "%25" below, so "100%"
        // becomes "100%25".
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            escaped.append(text.substr(i, 3));
            i += 2;
        } else if (c == '#' && !in_fragment) {
            in_fragment = true;
            escaped += c;
        } else if (c != '%' && as_is(c)) {
            escaped += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            escaped += '%';
            escaped += HEX[byte >> 4];
            escaped += HEX[byte & 0xF];
        }
    }
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return parsed.error();
    return boost::urls::url(*parsed);
}

std::string encode_path_segment(std::string_view text) {
    return boost::urls::encode(text, boost::urls::pchars);
}

std::string dashboard_url(std::string_view web_base, std::string_view workspace_id) {
    std::string url(web_base);
    url += "/dashboard/";
    url += encode_path_segment(workspace_id);
    return url;
}

std::string content_url(std::string_view web_base, std::string_view workspace_id,
                        std::string_view content_id) {
    std::string url = dashboard_url(web_base, workspace_id);
    url += "/content/";
    url += encode_path_segment(content_id);
    return url;
}
