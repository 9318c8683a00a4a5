// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Splits at line feeds; a carriage return right before a line feed is dropped; a last line
// without a line feed counts; an empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);

// Runs of characters other than Unicode white space, in order; empty runs dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits at a separator into at most max_parts parts (0: no limit); the last part keeps the rest.
std::vector<std::string_view> split_n(std::string_view text, char sep, std::size_t max_parts = 0);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string percent_encode(std::string_view text);

// A random version-4 UUID, hyphenated lower-case.
std::string new_uuid_v4();

// Escapes a text for a single-quoted string in an evaluated page script.
std::string escape_single_quotes(std::string_view text);
