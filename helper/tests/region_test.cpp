/*
 * Tests two pieces of the capture path. region_for turns a monitor and an optional crop into a
 * CaptureRegion, and LevelMeter with level_line produces the microphone level lines. Region cases
 * are worked from one monitor placed at x 1440 with an odd height. This shows that crops are taken
 * relative to the monitor, clipped to its edges and rounded down to even sizes. A crop that clips
 * to nothing must give an error that names the display.
 */
#include "mic_monitor.h"
#include "monitor.h"
#include "options.h"
#include "recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace mavu {
namespace {

struct RegionCase {
    const char* name;
    std::optional<Crop> crop;
    CaptureRegion expected;
};

// Worked cases: {100,50,301,201} shifts by the monitor's x of 1440 to 1540, and 301×201 rounds
// down to 300×200. {-20,-10,120,110} loses 20 and 10 to the edges, leaving 100×100 at 1440,0.
// {1200,700,500,500} is cut at the right edge 1280 to 80 wide and at the bottom 801 to 101, then
// rounded down to 100.
TEST(CaptureRegion, CropsAreRelativeToTheMonitorClippedAndEven) {
    // A second monitor to the right of a 1440-wide one, with an odd height.
    const Monitor monitor{77, 1440, 0, 1280, 801, false};
    const std::vector<RegionCase> cases = {
        {"whole monitor, height made even", std::nullopt, {77, 1440, 0, 1280, 800}},
        {"inside, odd size rounded down", Crop{100, 50, 301, 201}, {77, 1540, 50, 300, 200}},
        {"over the left and top edge", Crop{-20, -10, 120, 110}, {77, 1440, 0, 100, 100}},
        {"over the right and bottom edge", Crop{1200, 700, 500, 500}, {77, 2640, 700, 80, 100}},
    };
    for (const auto& c : cases) {
        const auto region = region_for(monitor, c.crop);
        ASSERT_TRUE(region.has_value()) << c.name << ": " << region.error();
        EXPECT_EQ(region->display_id, c.expected.display_id) << c.name;
        EXPECT_EQ(region->x, c.expected.x) << c.name;
        EXPECT_EQ(region->y, c.expected.y) << c.name;
        EXPECT_EQ(region->width, c.expected.width) << c.name;
        EXPECT_EQ(region->height, c.expected.height) << c.name;
    }
}

TEST(CaptureRegion, ACropThatLeavesNothingIsAnError) {
    const Monitor monitor{5, 0, 0, 1440, 900, true};
    // The first crop starts past the 1440 right edge, and the second ends at y -100, above the
    // top. The third is 1 wide, which rounds down to 0.
    for (const Crop crop :
         {Crop{1500, 0, 100, 100}, Crop{0, -300, 100, 200}, Crop{10, 10, 1, 50}}) {
        const auto region = region_for(monitor, crop);
        ASSERT_FALSE(region.has_value());
        EXPECT_NE(region.error().find("leaves nothing to record on display 5"), std::string::npos)
            << region.error();
    }
}

// 400 Hz at 16000 samples a second is 40 samples a cycle, so the 800-sample block holds exactly 20
// cycles and its RMS comes out at 0.5/sqrt(2). The 333 and 1267 sample pieces show that blocks are
// cut at every 800 samples, not at piece boundaries.
TEST(LevelMeter, ReportsTheRmsOfEachBlock) {
    // A 0.5 sine has an RMS of 0.5/sqrt(2); silence follows in the second block.
    std::vector<float> samples(1600);
    for (std::size_t i = 0; i < 800; ++i) {
        samples[i] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 400 * i / 16000.0));
    }
    LevelMeter meter(800);
    std::vector<double> levels;
    // Delivered in uneven pieces, as the sound server does.
    meter.add(std::span(samples).first(333), [&](double level) { levels.push_back(level); });
    meter.add(std::span(samples).subspan(333), [&](double level) { levels.push_back(level); });
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_NEAR(levels[0], 0.5 / std::sqrt(2.0), 1e-3);
    EXPECT_EQ(levels[1], 0.0);
}

TEST(LevelMeter, LinesAreFixedPointAndClamped) {
    // Each line has four decimals; 0.35356 rounds to 0.3536, and 3.0 is clamped to 1.
    EXPECT_EQ(level_line(0.35356), "MIC_LEVEL:0.3536");
    EXPECT_EQ(level_line(0.00001), "MIC_LEVEL:0.0000");
    EXPECT_EQ(level_line(3.0), "MIC_LEVEL:1.0000");
}

} // namespace
} // namespace mavu
