/*
 * Fixes the binary cursor-track format made by encode_cursor_binary and the file write that stores
 * it. A 12-byte header, made of four fixed bytes and then width and height as little-endian 32-bit
 * values, is followed by one 7-byte record per event. Each record holds a 16-bit time delta in ms,
 * 16-bit x and y scaled to the display, and a shape byte. The helpers rebuild the header and split
 * the records, so each table row can state its expected values as numbers rather than raw bytes.
 */
#include "test_app.h"
#include "uploader/cursor_encode.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using uploader::cursor_encode::encode_cursor_binary;

namespace {

// Builds the expected header for a width and height, writing each value low byte first.
std::vector<std::uint8_t> header(std::uint32_t w, std::uint32_t h) {
    return {0x43,
            0x4C,
            0x02,
            0x00,
            std::uint8_t(w),
            std::uint8_t(w >> 8),
            std::uint8_t(w >> 16),
            std::uint8_t(w >> 24),
            std::uint8_t(h),
            std::uint8_t(h >> 8),
            std::uint8_t(h >> 16),
            std::uint8_t(h >> 24)};
}

struct Record {
    std::uint16_t delta, x, y;
    std::uint8_t shape;
    bool operator==(const Record&) const = default;
};

// Splits everything after the 12-byte header into 7-byte records. A trailing partial record is
// left out.
std::vector<Record> records(const std::vector<std::uint8_t>& bytes) {
    std::vector<Record> out;
    // Reads a little-endian 16-bit value starting at byte i.
    auto u16 = [&](std::size_t i) { return std::uint16_t(bytes[i] | (bytes[i + 1] << 8)); };
    for (std::size_t i = 12; i + 7 <= bytes.size(); i += 7)
        out.push_back({u16(i), u16(i + 2), u16(i + 4), bytes[i + 6]});
    return out;
}

// Builds one event for a table row; unless given, the button is up and the shape is Arrow.
CursorEvent at(double t, double x, double y, bool pressed = false,
               CursorShape shape = CursorShape::Arrow) {
    return {t, x, y, shape, pressed};
}

} // namespace

// The output is compared in full, so any change to field order, byte order or scaling shows up
// here.
TEST(CursorEncode, WorkedExampleIsByteExact) {
    CursorRecording rec{
        {at(16.7, 720, 450), at(40.2, 1440, 0, true, CursorShape::PointingHand)}, 1440, 900};
    std::vector<std::uint8_t> expected = {0x43, 0x4C, 0x02, 0x00, 0xA0, 0x05, 0x00, 0x00, 0x84,
                                          0x03, 0x00, 0x00, 0x10, 0x00, 0xFF, 0x3F, 0xFF, 0x7F,
                                          0x00, 0x17, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x02};
    EXPECT_EQ(encode_cursor_binary(rec), expected);
}

// With no events the output is exactly the header for the given size.
TEST(CursorEncode, EmptyTrackIsTheHeaderAlone) {
    EXPECT_EQ(encode_cursor_binary({{}, 1920, 1080}), header(1920, 1080));
}

// A delta is the event's time minus the previous event's raw time, truncated to whole ms and
// clamped to 0..65535; NaN or a step back gives 0. x fills the low 15 bits in proportion to the
// width and the top bit is the button; y fills all 16 bits against the height. For example, x 500
// of 1000 gives 16383 and y 250 of 500 gives 32767.
TEST(CursorEncode, RecordTable) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::vector<CursorEvent> events;
        std::vector<Record> expected;
    };
    const std::vector<Case> cases = {
        {"gap over 65535 ms is clamped; a time lower than the previous writes 0",
         1000,
         1000,
         {at(10, 0, 0), at(70000, 0, 0), at(60000, 0, 0), at(60010, 0, 0)},
         {{10, 0, 0, 0}, {65535, 0, 0, 0}, {0, 0, 0, 0}, {10, 0, 0, 0}}},
        {"first delta is the event's own time, clamped the same way",
         1000,
         1000,
         {at(100000, 0, 0)},
         {{65535, 0, 0, 0}}},
        {"not-a-number time writes 0", 1000, 1000, {at(nan, 0, 0)}, {{0, 0, 0, 0}}},
        {"deltas of 16.9 ms are all 16: truncation is not carried",
         1000,
         1000,
         {at(16.9, 0, 0), at(33.8, 0, 0), at(50.7, 0, 0), at(67.6, 0, 0), at(84.5, 0, 0)},
         {{16, 0, 0, 0}, {16, 0, 0, 0}, {16, 0, 0, 0}, {16, 0, 0, 0}, {16, 0, 0, 0}}},
        {"x at the width, with and without the button; y at the height",
         1440,
         900,
         {at(0, 1440, 900), at(0, 1440, 900, true)},
         {{0, 0x7FFF, 0xFFFF, 0}, {0, 0xFFFF, 0xFFFF, 0}}},
        {"points off the display clamp to its edges; no origin is subtracted",
         1000,
         500,
         {at(0, -5, -1), at(0, 5000, 900), at(0, 500, 250, true)},
         {{0, 0, 0, 0}, {0, 0x7FFF, 0xFFFF, 0}, {0, 0x8000 | 16383, 32767, 0}}},
        {"zero width and height: 0 writes 0, positive the maximum, negative 0",
         0,
         0,
         {at(0, 0, 0), at(0, 3, 3), at(0, -3, -3), at(0, 0, 0, true)},
         {{0, 0, 0, 0}, {0, 0x7FFF, 0xFFFF, 0}, {0, 0, 0, 0}, {0, 0x8000, 0, 0}}},
        {"shape byte as is, Unknown included",
         100,
         100,
         {at(0, 0, 0, false, CursorShape::ContextualMenu),
          at(0, 0, 0, false, CursorShape::Unknown)},
         {{0, 0, 0, 19}, {0, 0, 0, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = encode_cursor_binary({c.events, c.w, c.h});
        // The output must be exactly 12 + 7 × n bytes before the records are split.
        ASSERT_EQ(bytes.size(), 12 + 7 * c.events.size());
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12), header(c.w, c.h));
        EXPECT_EQ(records(bytes), c.expected);
    }
}

// The track is the user's alone from its first byte, also when a file of another mode was
// already at its name, and no temporary file is left beside it.
TEST(CursorFile, IsWrittenOwnerOnlyAndReplacesWhatWasThere) {
    namespace fs = std::filesystem;
    ScopedTempDir dir;
    const fs::path path = dir.path() / "mavu-cursor-c1.bin";
    std::ofstream(path) << "an older track";
    fs::permissions(path, fs::perms(0644));
    const CursorRecording recording{{{16.7, 720, 450, CursorShape::Arrow, false}}, 1440, 900};

    // A umask of 022 leaves group and other read bits allowed, so a 0600 result comes from the
    // writer's own mode and not from the umask.
    const mode_t old_umask = ::umask(022);
    auto written = uploader::cursor_encode::write_cursor_file(path, recording);
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, encode_cursor_binary(recording));
    // A single entry in the folder means no temporary file was left beside the track.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A folder that cannot be written: the system's reason, nothing written.
    auto refused = uploader::cursor_encode::write_cursor_file(
        dir.path() / "no-such-folder" / "mavu-cursor-c2.bin", recording);
    ASSERT_FALSE(refused);
    // The error text is the system's message for a missing folder, passed on unchanged.
    EXPECT_EQ(refused.error(), "No such file or directory");
}
