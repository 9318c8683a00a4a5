#include "video_encoder.h"

#include <gtest/gtest.h>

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
        std::uint8_t* p = &bytes[static_cast<std::size_t>(y * stride + x * 4)];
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

} // namespace
} // namespace mavu
