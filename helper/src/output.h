#pragma once

#include <string>
#include <string_view>

namespace mavu {

// One protocol or progress line on stdout, flushed at once: the program reads it as it comes.
// False when it could not be written (the reader has gone).
bool emit_line(std::string_view line);

// A diagnostic line on stderr.
void warn(std::string_view message);

// 'text', for naming a value in a message.
std::string in_quotes(std::string_view text);

} // namespace mavu
