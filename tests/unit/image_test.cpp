// The tray's image work: shrinking an image to the size panels show, and the outline that makes
// a template figure show on dark and light panels alike.
#include "image.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// One character per pixel: '#' opaque, '+' alpha 128, '.' transparent (colour white).
Image figure(const std::vector<std::string>& rows) {
    Image image{std::uint32_t(rows[0].size()), std::uint32_t(rows.size()), {}};
    for (const auto& row : rows)
        for (char c : row) {
            std::uint8_t a = c == '#' ? 255 : c == '+' ? 128 : 0;
            image.rgba.insert(image.rgba.end(), {255, 255, 255, a});
        }
    return image;
}

// What an outlined pixel is, as one character: 'W' white figure, 'B' opaque outline, 'b' the
// outline at alpha 128, 'g' the half-opaque figure over its own half-opaque outline, '.'
// transparent; '?' anything else.
std::vector<std::string> read_back(const Image& image) {
    std::vector<std::string> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.rgba[(std::size_t(y) * image.width + x) * 4];
            auto is = [&](int level, int a) {
                return p[0] == level && p[1] == level && p[2] == level && p[3] == a;
            };
            rows[y] += is(255, 255) ? 'W'
                       : is(0, 255) ? 'B'
                       : is(0, 128) ? 'b'
                       // 128 + 128 * 127 / 255 = 191; white share 255 * 128 / 191 = 170
                       : is(170, 191) ? 'g'
                       : is(0, 0)     ? '.'
                                      : '?';
        }
    return rows;
}

// The outline by its definition: the highest alpha within the radius of each pixel.
std::vector<int> outline_by_definition(const Image& image, int radius) {
    const int w = int(image.width), h = int(image.height);
    std::vector<int> out(std::size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int dy = -radius; dy <= radius; ++dy)
                for (int dx = -radius; dx <= radius; ++dx) {
                    int sx = x + dx, sy = y + dy;
                    if (dx * dx + dy * dy > radius * radius || sx < 0 || sy < 0 || sx >= w ||
                        sy >= h)
                        continue;
                    int a = image.rgba[(std::size_t(sy) * w + sx) * 4 + 3];
                    out[std::size_t(y) * w + x] = std::max(out[std::size_t(y) * w + x], a);
                }
    return out;
}

TEST(Outline, FigureRingAndOutsideAtRadiusTwo) {
    // A whole pixel and a half-opaque one, far enough apart that their rings do not meet; the
    // right one's ring is cut by the image's edge.
    Image shape = figure({
        "...........",
        "...........",
        "...........",
        "...#......+",
        "...........",
        "...........",
        "...........",
    });
    EXPECT_EQ(read_back(outlined(shape, 2)), (std::vector<std::string>{
                                                 "...........",
                                                 "...B......b",
                                                 "..BBB....bb",
                                                 ".BBWBB..bbg",
                                                 "..BBB....bb",
                                                 "...B......b",
                                                 "...........",
                                             }));
    // Radius 0: the figure alone, an opaque pixel white.
    EXPECT_EQ(read_back(outlined(figure({".#."}), 0)), (std::vector<std::string>{".W."}));
}

TEST(Outline, MatchesTheDefinitionAtEveryRadius) {
    // Random alpha with many transparent pixels, in a shape that is not square.
    std::mt19937 random(7);
    Image image{37, 23, {}};
    for (std::size_t i = 0; i < std::size_t(37) * 23; ++i) {
        int a = random() % 4 == 0 ? int(random() % 256) : 0;
        image.rgba.insert(image.rgba.end(), {9, 9, 9, std::uint8_t(a)});
    }
    for (int radius : {0, 1, 2, 3, 5, 8, 24}) {
        SCOPED_TRACE("radius " + std::to_string(radius));
        Image out = outlined(image, radius);
        ASSERT_EQ(out.rgba.size(), image.rgba.size());
        std::vector<int> outline = outline_by_definition(image, radius);
        for (std::size_t i = 0; i < outline.size(); ++i) {
            int fig = image.rgba[i * 4 + 3];
            ASSERT_EQ(out.rgba[i * 4 + 3], fig + outline[i] * (255 - fig) / 255) << "pixel " << i;
        }
    }
}

TEST(ScaledToFit, ShrinksByAreaKeepingProportionsAndWeighingByAlpha) {
    auto solid = [](std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixel) {
        Image image{w, h, {}};
        for (std::uint32_t i = 0; i < w * h; ++i)
            image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
        return image;
    };
    // Fits already: unchanged.
    Image small = solid(44, 44, {1, 2, 3, 4});
    EXPECT_EQ(scaled_to_fit(small, 48).rgba, small.rgba);

    Image wide = scaled_to_fit(solid(512, 256, {10, 200, 30, 255}), 48);
    EXPECT_EQ(wide.width, 48u);
    EXPECT_EQ(wide.height, 24u);
    EXPECT_EQ(wide.rgba, solid(48, 24, {10, 200, 30, 255}).rgba);

    // A transparent red pixel beside an opaque blue one: the red adds nothing to the colour.
    Image pair{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};
    EXPECT_EQ(scaled_to_fit(pair, 1).rgba, (std::vector<std::uint8_t>{0, 0, 255, 128}));

    // 3 to 2: each new pixel covers a pixel and a half of the old in each direction, so the one
    // opaque middle pixel gives each a ninth of its alpha, with its own colour.
    Image dot = figure({"...", ".#.", "..."});
    dot.rgba[4 * 4 + 0] = 40;
    Image shrunk = scaled_to_fit(dot, 2);
    ASSERT_EQ(shrunk.width, 2u);
    ASSERT_EQ(shrunk.height, 2u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(
            std::vector<std::uint8_t>(shrunk.rgba.begin() + i * 4, shrunk.rgba.begin() + i * 4 + 4),
            (std::vector<std::uint8_t>{40, 255, 255, 28}))
            << "pixel " << i;
}

} // namespace
