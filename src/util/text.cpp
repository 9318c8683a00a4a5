/*
 * UTF-8 helpers built on one decoder, utf8_sequence, which checks the tight byte ranges of
 * well-formed UTF-8 and reports how long a bad prefix is. utf8_lossy and is_valid_utf8 walk text
 * with it; trim decodes code points at both ends and tests them against a fixed list of
 * white-space code points, and split_whitespace reuses trim on each single character. The
 * remaining functions split lines or separated fields, percent-encode, make random UUIDs and
 * escape text for single-quoted script strings.
 */
#include "util/text.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstddef>
#include <fmt/core.h>
#include <string>
#include <string_view>
#include <uuid/uuid.h>
#include <vector>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there. A truncated or
// invalid sequence is reported through `bad_len`: how many bytes form its maximal prefix, which
// is replaced by one U+FFFD (the same rule as the WHATWG decoder).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    bad_len = 1;
    // bad_len stays 1 for an ASCII byte and for a lead byte outside every range, so such a byte is
    // replaced on its own.
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // After E0 the next byte must be A0 or more (no overlong forms); after ED at most 9F (no
        // surrogates).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // After F0 the next byte must be 90 or more (no overlong forms); after F4 at most 8F
        // (nothing above U+10FFFF).
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end is invalid: "\xE2\x82" at the end returns 0 with bad_len
        // 2, giving one U+FFFD.
        if (i + k >= s.size()) return 0;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // bad_len grows only after a byte passes, so the failing byte starts the next scan:
        // "\xE2\x41" gives U+FFFD then "A".
        bad_len = k + 1;
    }
    return need + 1;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        // Only a carriage return before a line feed is dropped; a last line without a line feed
        // keeps a trailing one.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = nl + 1;
    }
    return lines;
}

std::string_view trim(std::string_view text) {
    // Decodes one code point ending at or starting at a position; the text is assumed UTF-8.
    auto decode_at = [&](std::size_t i, std::size_t& len) -> char32_t {
        unsigned char b0 = static_cast<unsigned char>(text[i]);
        std::size_t bad = 1;
        len = utf8_sequence(text, i, bad);
        if (len == 0) {
            len = 1;
            return 0xFFFD;
        }
        if (len == 1) return b0;
        // Masks off the length marker of the lead byte (0x1F, 0x0F or 0x07): C3 A9 gives (0x03 <<
        // 6) | 0x29 = 0xE9.
        char32_t c = b0 & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        return c;
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_at(begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to a lead byte, never past begin.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len;
        char32_t c = decode_at(start, len);
        // A sequence that does not end exactly at end (a stray continuation byte or a bad
        // sequence) stops trimming.
        if (start + len != end || !is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 1;
        std::size_t len = utf8_sequence(text, i, bad);
        // An invalid prefix advances as one unit, the same unit utf8_lossy replaces.
        if (len == 0) len = bad;
        // A character counts as white space when trimming it alone leaves nothing.
        bool space = trim(text.substr(i, len)).empty();
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::vector<std::string_view> split_n(std::string_view text, char sep, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        // With max_parts 2, "a:b:c" gives "a", then "b:c" as the last part.
        if (max_parts != 0 && parts.size() + 1 == max_parts) {
            parts.push_back(text.substr(start));
            break;
        }
        std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            // A trailing separator gives a final empty part, and an empty text gives one empty
            // part.
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return parts;
}

std::string percent_encode(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string new_uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminating NUL.
    char out[37];
    uuid_unparse_lower(id, out);
    return out;
}

std::string escape_single_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else if (c == 0xE2 && i + 2 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                // U+2028 and U+2029 end a line inside a script string.
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                // Skips the two continuation bytes; the ++i below moves past the lead byte.
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out;
}
