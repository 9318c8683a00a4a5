// Raw RGBA images (tray icon, default window icon).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba; // width * height * 4 bytes, row-major
};

// Decodes PNG bytes to 8-bit RGBA; nothing when the bytes are not a readable PNG.
std::optional<Image> decode_png(std::string_view bytes);
