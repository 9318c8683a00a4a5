/*
 * Tests the cursor tracker. start_tracking runs a sampler that polls a FakePlatform for pointer
 * position, button and cursor image, and turns the image into a shape by matching it against
 * fingerprints of the standard cursors. Events build up in the shared EVENTS buffer until
 * stop_tracking hands them back. The fixture stops tracking in its destructor if TRACKING is still
 * set, so a failed assertion cannot leave a sampler running into the next test. Tests wait on the
 * shared counters through wait_until instead of sleeping for a fixed time, and they check the log
 * line written on each shape change.
 */
#include "fake_capture.h"
#include "recorder/cursor.h"
#include "state.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace recorder::cursor;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Keeps only the shape-change lines from the shared log, in order.
std::vector<std::string> shape_lines() {
    std::vector<std::string> out;
    for (const auto& line : get_logs())
        if (line.starts_with("[cursor] shape changed: ")) out.push_back(line);
    return out;
}

std::size_t event_count() {
    return EVENTS.lock()->size();
}

// Takes the buffer's lock for the whole check, so emptiness and the last element are read
// together.
bool last_event_has(CursorShape shape) {
    auto events = EVENTS.lock();
    return !events->empty() && events->back().shape == shape;
}

// Replaces the time of each "at Nms" with "at *ms".
std::vector<std::string> without_times(std::vector<std::string> lines) {
    // Only a time at the end of a line is replaced, so the rest of each line is still compared
    // exactly.
    for (auto& l : lines)
        l = std::regex_replace(l, std::regex(" at [0-9]+ms$"), " at *ms");
    return lines;
}

class CursorTracker : public ::testing::Test {
protected:
    ~CursorTracker() override {
        // Stops with a short timeout, and only when a test left tracking on.
        if (TRACKING.load()) stop_tracking(5ms);
    }
    FakePlatform platform;
};

} // namespace

// elapsed_ms must be 0 both before the start and after the stop. The first event keeps the pointer
// exactly as given, negative x included, and times never decrease. A log line appears only when
// the shape changes.
TEST_F(CursorTracker, SamplesPointerAndLogsEachShapeChangeOnce) {
    platform.set_standard_cursor(StandardCursor::Arrow, Bytes{1});
    platform.set_standard_cursor(StandardCursor::IBeam, Bytes{2});
    platform.set_current_cursor(Bytes{1});
    platform.set_pointer(PointerState{-12.5, 1000, true});

    EXPECT_EQ(elapsed_ms(), 0.0);
    start_tracking(platform, 1ms);
    // Three or more events on the same shape show that repeated samples add no log lines.
    ASSERT_TRUE(wait_until([] { return event_count() >= 3; }));
    platform.set_current_cursor(Bytes{2});
    ASSERT_TRUE(wait_until([] { return last_event_has(CursorShape::IBeam); }));
    platform.set_current_cursor(Bytes{1});
    ASSERT_TRUE(wait_until([] { return last_event_has(CursorShape::Arrow); }));
    auto events = stop_tracking(5ms);

    EXPECT_TRUE(log_has("[cursor] built 2 fingerprints"));
    EXPECT_EQ(without_times(shape_lines()),
              (std::vector<std::string>{"[cursor] shape changed: Arrow (0) at *ms",
                                        "[cursor] shape changed: IBeam (1) at *ms",
                                        "[cursor] shape changed: Arrow (0) at *ms"}));
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front().x, -12.5);
    EXPECT_EQ(events.front().y, 1000);
    EXPECT_TRUE(events.front().pressed);
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i].time_ms, events[i - 1].time_ms);
    EXPECT_EQ(elapsed_ms(), 0.0);
    EXPECT_TRUE(EVENTS.lock()->empty());
}

TEST_F(CursorTracker, PauseLeavesAGapOnTheClockAndNoLogLine) {
    start_tracking(platform, 1ms);
    ASSERT_TRUE(wait_until([] { return event_count() >= 2; }));
    PAUSED.store(true);
    // Once the pass under way has ended, every later pass sees the pause.
    std::uint64_t passes = sampling_passes();
    // Waiting for one complete pass ensures the count taken next is read after the pause has taken
    // effect.
    ASSERT_TRUE(wait_until([&] { return sampling_passes() > passes; }));
    std::size_t before_gap = event_count();
    auto gap_start = std::chrono::steady_clock::now();
    // The sampler keeps going round while paused, and the clock keeps running.
    passes = sampling_passes();
    // Twenty passes with no new event show that the sampler keeps running while paused but records
    // nothing.
    ASSERT_TRUE(wait_until([&] { return sampling_passes() >= passes + 20; }));
    EXPECT_EQ(event_count(), before_gap) << "no samples while paused";
    auto gap_end = std::chrono::steady_clock::now();
    PAUSED.store(false);
    double paused_ms = std::chrono::duration<double, std::milli>(gap_end - gap_start).count();
    std::size_t during_pause = before_gap;
    ASSERT_TRUE(wait_until([&] { return event_count() >= during_pause + 2; }));
    auto events = stop_tracking(5ms);

    double largest_gap = 0;
    for (std::size_t i = 1; i < events.size(); ++i)
        largest_gap = std::max(largest_gap, events[i].time_ms - events[i - 1].time_ms);
    // The clock runs through the pause, so the biggest gap between neighbouring events is at least
    // as long as the measured pause.
    EXPECT_GE(largest_gap, paused_ms);
    // Only the first shape line exists, so pausing and resuming log no shape change.
    EXPECT_EQ(shape_lines().size(), 1u);
}

TEST_F(CursorTracker, StopWithoutStartGivesNothing) {
    EXPECT_TRUE(stop_tracking(50ms).empty());
    EXPECT_EQ(elapsed_ms(), 0.0);
    EXPECT_FALSE(TRACKING.load());
}

// Matching compares whole images in the table's order. Identical images resolve to the earlier
// row, and a prefix, an unknown image or no image falls back to Arrow. With no pointer the result
// is position 0,0, unpressed and Arrow, whatever the current image.
TEST_F(CursorTracker, ShapeComesFromTheFirstMatchingStandardImage) {
    platform.set_standard_cursor(StandardCursor::Arrow, Bytes{1});
    platform.set_standard_cursor(StandardCursor::IBeam, Bytes{2, 2});
    platform.set_standard_cursor(StandardCursor::OpenHand, Bytes{5, 5});
    platform.set_standard_cursor(StandardCursor::ClosedHand, Bytes{5, 5});
    platform.set_standard_cursor(StandardCursor::ResizeUpDown, Bytes{6, 6, 6});
    platform.set_standard_cursor(StandardCursor::OperationNotAllowed, Bytes{7});
    platform.set_standard_cursor(StandardCursor::ContextualMenu, Bytes{8});
    struct Case {
        const char* name;
        std::optional<PointerState> pointer;
        std::optional<Bytes> current;
        CursorState expected;
    };
    const PointerState at{3, 4, true};
    const Case cases[] = {
        {"text cursor", at, Bytes{2, 2}, {3, 4, true, CursorShape::IBeam}},
        {"identical images: the earlier row", at, Bytes{5, 5}, {3, 4, true, CursorShape::OpenHand}},
        {"resize up-down", at, Bytes{6, 6, 6}, {3, 4, true, CursorShape::ResizeUpDown}},
        {"not allowed", at, Bytes{7}, {3, 4, true, CursorShape::NotAllowed}},
        {"context menu", at, Bytes{8}, {3, 4, true, CursorShape::ContextualMenu}},
        {"a prefix of an image", at, Bytes{2}, {3, 4, true, CursorShape::Arrow}},
        {"an unknown image", at, Bytes{9, 9}, {3, 4, true, CursorShape::Arrow}},
        {"no current image", at, std::nullopt, {3, 4, true, CursorShape::Arrow}},
        {"no pointer", std::nullopt, Bytes{2, 2}, {0, 0, false, CursorShape::Arrow}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.set_pointer(c.pointer);
        platform.set_current_cursor(c.current);
        EXPECT_EQ(get_cursor_state(platform), c.expected);
    }
    // Built once, from the rows that had an image.
    EXPECT_TRUE(log_has("[cursor] built 7 fingerprints"));
    int built_lines = 0;
    for (const auto& line : get_logs())
        built_lines += line.starts_with("[cursor] built ");
    EXPECT_EQ(built_lines, 1);
}

// Loading cursor images can take long: the standard images at the first recording, the images
// at a new cursor's size later. A first video frame soon after the start must read the same
// offset however long that took, or the whole track shifts against the video.
TEST_F(CursorTracker, FirstFrameOffsetDoesNotWaitForCursorImages) {
    constexpr auto load = 150ms;
    constexpr auto first_frame = 20ms;
    platform.set_standard_cursor(StandardCursor::Arrow, Bytes{1});
    platform.set_standard_cursor(StandardCursor::IBeam, Bytes{2});
    // Each image load in the fake takes 150 ms, far longer than the 20 ms before the first frame.
    platform.set_cursor_load_time(load);
    struct Case {
        const char* name;
        Bytes current;
        CursorShape shape;
    };
    const Case cases[] = {
        {"first recording: standard images and the current one load", Bytes{2}, CursorShape::IBeam},
        {"a new cursor: its image loads", Bytes{1}, CursorShape::Arrow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.set_current_cursor(c.current);
        const auto before = std::chrono::steady_clock::now();
        start_tracking(platform, 1ms);
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(first_frame);
        const double offset = elapsed_ms();
        ASSERT_TRUE(wait_until([] { return event_count() >= 1; }));
        auto events = stop_tracking(5ms);

        // start_tracking returns only after the images have loaded, so the clock starts after the
        // load. An offset read 20 ms later must therefore stay under 150.
        EXPECT_GE(started - before, load) << "the images load before the clock starts";
        EXPECT_GE(offset, static_cast<double>(first_frame.count()));
        EXPECT_LT(offset, static_cast<double>(load.count())) << "the offset waited for a load";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().shape, c.shape);
        // The first event's time also starts from that clock, so it too stays below the load time.
        EXPECT_LT(events.front().time_ms, static_cast<double>(load.count()));
    }
}
