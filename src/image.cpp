/*
 * Decodes PNG bytes to 8-bit RGBA and transforms such images. scaled_to_fit shrinks by area
 * averaging: spans gives each output column or row its weighted source cells, and the image is
 * resampled across rows, then down columns, in premultiplied form. outlined keeps only the alpha,
 * widens it over a disc using per-row maxima from row_maxima, and draws a white figure over a
 * black outline. Both transforms return their input unchanged when its pixel buffer does not match
 * its size.
 */
#include "image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <png.h>
#include <string_view>
#include <vector>

namespace {

bool well_formed(const Image& image) {
    // The product is taken in size_t so large dimensions do not wrap in 32-bit arithmetic.
    return image.rgba.size() == std::size_t(image.width) * image.height * 4;
}

// For each destination cell along one axis, the source cells it covers and how much of each.
struct Span {
    std::uint32_t first = 0;
    std::vector<float> weights; // summing to 1
};

std::vector<Span> spans(std::uint32_t from, std::uint32_t to) {
    std::vector<Span> out(to);
    // Each destination cell covers step source cells. For 5 to 2, step is 2.5: cell 0 takes
    // sources 0, 1 and 2 with weights 0.4, 0.4 and 0.2, and cell 1 takes 2, 3 and 4 with 0.2, 0.4
    // and 0.4.
    const double step = double(from) / to;
    for (std::uint32_t i = 0; i < to; ++i) {
        const double start = i * step, end = std::min<double>(from, (i + 1) * step);
        Span& s = out[i];
        s.first = static_cast<std::uint32_t>(start);
        for (auto j = s.first; j < end; ++j) {
            double covered = std::min<double>(j + 1, end) - std::max<double>(j, start);
            // end is clamped to from so rounding cannot reach past the last source cell, and
            // zero-width overlaps get no weight.
            if (covered > 0) s.weights.push_back(float(covered / step));
        }
    }
    return out;
}

// The largest value within a row window of half-width w around each cell, for every w from 0
// to radius: level w is level w-1 widened by one cell on each side.
void row_maxima(const std::uint8_t* alpha, int width, int radius,
                std::vector<std::vector<std::uint8_t>>& levels) {
    levels[0].assign(alpha, alpha + width);
    for (int w = 1; w <= radius; ++w) {
        const auto& narrower = levels[w - 1];
        auto& level = levels[w];
        level.resize(width);
        for (int x = 0; x < width; ++x) {
            std::uint8_t m = narrower[x];
            if (x > 0) m = std::max(m, narrower[x - 1]);
            if (x + 1 < width) m = std::max(m, narrower[x + 1]);
            level[x] = m;
        }
    }
}

} // namespace

std::optional<Image> decode_png(std::string_view bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Setting the format after the header read asks libpng to convert any colour type to 8-bit
    // RGBA; PNG_IMAGE_SIZE then gives width*height*4 bytes.
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

Image scaled_to_fit(const Image& image, std::uint32_t max_side) {
    const std::uint32_t longer = std::max(image.width, image.height);
    if (!well_formed(image) || max_side == 0 || longer <= max_side) return image;
    const auto fit = [&](std::uint32_t side) {
        return std::max<std::uint32_t>(
            1, std::uint32_t(std::lround(double(side) * max_side / longer)));
    };
    Image out{fit(image.width), fit(image.height), {}};
    out.rgba.resize(std::size_t(out.width) * out.height * 4);

    // Premultiplied, so that the colour of a transparent pixel adds nothing.
    const std::size_t src_w = image.width;
    std::vector<float> premultiplied(image.rgba.size());
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        const float a = image.rgba[i + 3] / 255.0f;
        for (int c = 0; c < 3; ++c)
            premultiplied[i + c] = image.rgba[i + c] * a;
        premultiplied[i + 3] = image.rgba[i + 3];
    }
    // Rows first, then columns.
    const auto across = spans(image.width, out.width), down = spans(image.height, out.height);
    // Holds the row pass: output width but source height, zero-filled because weights are
    // accumulated into it.
    std::vector<float> narrow(std::size_t(out.width) * image.height * 4, 0.0f);
    for (std::size_t y = 0; y < image.height; ++y)
        for (std::size_t x = 0; x < out.width; ++x)
            for (std::size_t k = 0; k < across[x].weights.size(); ++k) {
                const float* p = &premultiplied[(y * src_w + across[x].first + k) * 4];
                float* q = &narrow[(y * out.width + x) * 4];
                for (int c = 0; c < 4; ++c)
                    q[c] += p[c] * across[x].weights[k];
            }
    for (std::size_t y = 0; y < out.height; ++y)
        for (std::size_t x = 0; x < out.width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < down[y].weights.size(); ++k) {
                const float* p = &narrow[((down[y].first + k) * out.width + x) * 4];
                for (int c = 0; c < 4; ++c)
                    sum[c] += p[c] * down[y].weights[k];
            }
            std::uint8_t* q = &out.rgba[(y * out.width + x) * 4];
            const float a = sum[3];
            for (int c = 0; c < 3; ++c)
                q[c] =
                    a <= 0 ? 0 : std::uint8_t(std::clamp(std::lround(sum[c] * 255 / a), 0L, 255L));
            q[3] = std::uint8_t(std::clamp(std::lround(a), 0L, 255L));
        }
    return out;
}

Image outlined(const Image& image, int radius) {
    if (!well_formed(image)) return image;
    // A negative radius acts as 0, so the outline is the figure's own alpha.
    radius = std::max(radius, 0);
    const int width = int(image.width), height = int(image.height);
    std::vector<std::uint8_t> alpha(std::size_t(width) * height);
    for (std::size_t i = 0; i < alpha.size(); ++i)
        alpha[i] = image.rgba[i * 4 + 3];

    // The disc as rows: the row dy pixels away reaches reach[|dy|] pixels to either side.
    std::vector<int> reach(radius + 1);
    // dx only shrinks as dy grows, so it carries over between rows; for radius 2, reach is 2, 1,
    // 0.
    for (int dy = 0, dx = radius; dy <= radius; ++dy) {
        while (dx * dx + dy * dy > radius * radius)
            --dx;
        reach[dy] = dx;
    }

    // The row maxima of every source row at every half-width, computed once per row.
    std::vector<std::vector<std::vector<std::uint8_t>>> rows(
        height, std::vector<std::vector<std::uint8_t>>(radius + 1));
    for (int y = 0; y < height; ++y)
        row_maxima(&alpha[std::size_t(y) * width], width, radius, rows[y]);

    Image out{image.width, image.height, std::vector<std::uint8_t>(image.rgba.size())};
    std::vector<std::uint8_t> outline(width);
    for (int y = 0; y < height; ++y) {
        std::fill(outline.begin(), outline.end(), 0);
        for (int dy = -radius; dy <= radius; ++dy) {
            const int source = y + dy;
            if (source < 0 || source >= height) continue;
            // The outline alpha at (x, y) becomes the largest source alpha within the disc around
            // it; rows past the top or bottom edge add nothing.
            const auto& level = rows[source][reach[std::abs(dy)]];
            for (int x = 0; x < width; ++x)
                outline[x] = std::max(outline[x], level[x]);
        }
        for (int x = 0; x < width; ++x) {
            // The white figure over its black outline.
            const int figure = alpha[std::size_t(y) * width + x];
            // a is the figure over the outline, and level is white over black without
            // premultiplication, so source colours are discarded. Figure 128 over outline 255
            // gives a = 255 and grey 128; an outline-only pixel is opaque black.
            const int a = figure + outline[x] * (255 - figure) / 255;
            std::uint8_t* p = &out.rgba[(std::size_t(y) * width + x) * 4];
            const auto level = a == 0 ? std::uint8_t(0) : std::uint8_t(255 * figure / a);
            p[0] = p[1] = p[2] = level;
            p[3] = std::uint8_t(a);
        }
    }
    return out;
}
