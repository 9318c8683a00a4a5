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

// The image shrunk so that neither side exceeds max_side, keeping its proportions; each pixel
// the average of the area it covers (colours weighted by alpha). An image that fits already,
// or one whose pixel data does not match its size, comes back as it is.
Image scaled_to_fit(const Image& image, std::uint32_t max_side);

// A figure drawn by the image's alpha, as a white figure inside a black outline of the given
// radius: the outline covers every pixel within that distance (Euclidean, in whole pixels) of a
// pixel of the figure, with the highest alpha found there. An image whose pixel data does not
// match its size comes back as it is.
Image outlined(const Image& image, int radius);
