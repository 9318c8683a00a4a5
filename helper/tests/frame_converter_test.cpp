#include "changed_rows.h"
#include "video_encoder.h"

#include <gtest/gtest.h>

#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mavu {
namespace {

// A packed BGR0 picture as x11grab delivers it, with a stride wider than its rows.
struct Screen {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;

    Screen(int w, int h) : width(w), height(h), stride(w * 4 + 64), bytes(stride * h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                paint(x, y, std::uint8_t(x * 3), std::uint8_t(y * 5), std::uint8_t(x + y));
    }
    void paint(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::uint8_t* p = &bytes[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
    // Noise in a rectangle; the rows it touched.
    std::pair<int, int> scribble(std::mt19937& rng, int x, int y, int w, int h) {
        for (int row = y; row < y + h; ++row)
            for (int col = x; col < x + w; ++col)
                paint(col, row, std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()));
        return {y, y + h};
    }
    const std::uint8_t* data[4] = {};
    int linesize[4] = {};
    void planes() {
        data[0] = bytes.data();
        linesize[0] = stride;
    }
};

std::string differences(const AVFrame* a, const AVFrame* b) {
    std::string found;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? a->height : a->height / 2;
        const int bytes = plane == 0 ? a->width : a->width / 2;
        for (int row = 0; row < rows; ++row)
            if (std::memcmp(a->data[plane] + row * a->linesize[plane],
                            b->data[plane] + row * b->linesize[plane], bytes) != 0)
                found += " plane " + std::to_string(plane) + " row " + std::to_string(row);
    }
    return found;
}

// Converting only around the changed rows, step after step, leaves exactly the picture that
// converting everything gives: no change is missed, no band's edge shows.
TEST(FrameConverter, ChangedRowsGiveTheSamePictureAsAWholeConversion) {
    // Odd sizes: the target is cropped to 330x250, whose last band is short.
    Screen screen(331, 251);
    screen.planes();
    auto incremental = FrameConverter::create(331, 251, AV_PIX_FMT_BGR0, 330, 250);
    auto whole = FrameConverter::create(331, 251, AV_PIX_FMT_BGR0, 330, 250);
    ASSERT_TRUE(incremental && whole);
    ASSERT_TRUE((*incremental)->convert(screen.data, screen.linesize));

    std::mt19937 rng(7);
    struct Step {
        const char* what;
        int x, y, w, h;
    };
    const Step steps[] = {
        {"one row at the top", 10, 0, 50, 1},
        {"a text line inside a band", 40, 70, 200, 14},
        {"across a band boundary", 0, 60, 331, 8},
        {"one row on a band boundary", 100, 96, 3, 1},
        {"the last rows", 200, 240, 100, 10},
        {"a pixel", 329, 131, 1, 1},
        {"nothing", 0, 0, 0, 0},
        {"most of the picture", 0, 20, 331, 220},
        {"two places at once", 5, 5, 20, 20},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ChangedRows changed = ChangedRows::none();
        if (step.w > 0)
            changed.spans.push_back(screen.scribble(rng, step.x, step.y, step.w, step.h));
        if (std::string(step.what) == "two places at once")
            changed.spans.push_back(screen.scribble(rng, 150, 180, 60, 40));
        auto got = (*incremental)->convert(screen.data, screen.linesize, changed);
        auto want = (*whole)->convert(screen.data, screen.linesize);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(differences(*got, *want), "");
    }
}

// A picture of unknown history is converted whole, whatever rows it names.
TEST(FrameConverter, FirstPictureIsConvertedWhole) {
    Screen screen(200, 120);
    screen.planes();
    auto incremental = FrameConverter::create(200, 120, AV_PIX_FMT_BGR0, 200, 120);
    auto whole = FrameConverter::create(200, 120, AV_PIX_FMT_BGR0, 200, 120);
    ASSERT_TRUE(incremental && whole);
    auto got = (*incremental)->convert(screen.data, screen.linesize, ChangedRows::none());
    auto want = (*whole)->convert(screen.data, screen.linesize);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(differences(*got, *want), "");
}

// Screens come in any byte order; each gives the standard BT.709 limited-range values of the
// primaries, white, black and grey.
TEST(FrameConverter, ColoursAreBt709LimitedRangeInEveryByteOrder) {
    struct Colour {
        const char* name;
        std::uint8_t r, g, b;
        int y, u, v;
    };
    const Colour colours[] = {
        {"black", 0, 0, 0, 16, 128, 128},       {"white", 255, 255, 255, 235, 128, 128},
        {"grey", 128, 128, 128, 126, 128, 128}, {"red", 255, 0, 0, 63, 102, 240},
        {"green", 0, 255, 0, 173, 42, 26},      {"blue", 0, 0, 255, 32, 240, 118},
    };
    struct Order {
        AVPixelFormat format;
        int r, g, b;
    };
    const Order orders[] = {{AV_PIX_FMT_BGR0, 2, 1, 0},
                            {AV_PIX_FMT_BGRA, 2, 1, 0},
                            {AV_PIX_FMT_RGB0, 0, 1, 2},
                            {AV_PIX_FMT_0RGB, 1, 2, 3},
                            {AV_PIX_FMT_0BGR, 3, 2, 1}};
    for (const auto& order : orders) {
        for (const auto& colour : colours) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(order.format)) + " " + colour.name);
            std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x5a);
            for (std::size_t p = 0; p < pixels.size(); p += 4) {
                pixels[p + order.r] = colour.r;
                pixels[p + order.g] = colour.g;
                pixels[p + order.b] = colour.b;
            }
            const std::uint8_t* data[4] = {pixels.data()};
            const int linesize[4] = {16};
            auto converter = FrameConverter::create(4, 4, order.format, 4, 4);
            ASSERT_TRUE(converter);
            auto picture = (*converter)->convert(data, linesize);
            ASSERT_TRUE(picture);
            EXPECT_EQ((*picture)->data[0][(*picture)->linesize[0] + 1], colour.y);
            EXPECT_EQ((*picture)->data[1][1], colour.u);
            EXPECT_EQ((*picture)->data[2][1], colour.v);
        }
    }
}

// Chroma is the mean of each 2x2 block; on an odd last column or row, of the pixels there are.
TEST(FrameConverter, ChromaIsTheMeanOfItsBlockAndOddEdgesPairWithThemselves) {
    // 5x3: white everywhere but a red last column and a blue last row.
    Screen screen(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            screen.paint(x, y, 255, 255, 255);
    for (int y = 0; y < 2; ++y)
        screen.paint(4, y, 0, 0, 255);
    for (int x = 0; x < 5; ++x)
        screen.paint(x, 2, 255, 0, 0);
    screen.paint(1, 0, 0, 0, 0); // one black pixel in the first block
    screen.planes();
    auto converter = FrameConverter::create(5, 3, AV_PIX_FMT_BGR0, 5, 3);
    ASSERT_TRUE(converter);
    auto got = (*converter)->convert(screen.data, screen.linesize);
    ASSERT_TRUE(got);
    const AVFrame* picture = *got;
    auto u = [&](int x, int y) { return int(picture->data[1][y * picture->linesize[1] + x]); };
    auto v = [&](int x, int y) { return int(picture->data[2][y * picture->linesize[2] + x]); };
    // Three white pixels and a black one are a light grey: no colour.
    EXPECT_EQ(u(0, 0), 128);
    EXPECT_EQ(v(0, 0), 128);
    EXPECT_EQ(picture->data[0][1], 16);
    EXPECT_EQ((std::pair{u(2, 0), v(2, 0)}), (std::pair{102, 240})) << "red column alone";
    EXPECT_EQ((std::pair{u(0, 1), v(0, 1)}), (std::pair{240, 118})) << "blue row alone";
    EXPECT_EQ(picture->data[0][2 * picture->linesize[0] + 4], 32) << "last pixel";
}

} // namespace
} // namespace mavu
