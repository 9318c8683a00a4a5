// The cursor track file: the compact binary form in which a recording's cursor samples reach
// the studio. Little-endian; a 12-byte header ("CL", 2, 0, width, height) and one 7-byte record
// per sample (delta ms, x scaled to 15 bits with the button in bit 15, y scaled to 16 bits,
// shape).
#pragma once

#include "types.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace uploader::cursor_encode {

inline constexpr std::size_t HEADER_SIZE = 12;
inline constexpr std::size_t RECORD_SIZE = 7;

// The file's bytes: 12 + 7 × (number of events). One pass, no allocation per event.
std::vector<std::uint8_t> encode_cursor_binary(const CursorRecording& recording);

// Writes the encoded track to `path`, replacing what is there. The file is the user's alone
// from its first byte (the temp folder is shared with every local user): it is written under a
// private name beside `path` and renamed into place. The error is the system's text.
std::expected<void, std::string> write_cursor_file(const std::filesystem::path& path,
                                                   const CursorRecording& recording);

} // namespace uploader::cursor_encode
