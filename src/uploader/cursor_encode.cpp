#include "uploader/cursor_encode.h"

#include "types.h"
#include "util/process.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace uploader::cursor_encode {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Clamps to [0, max] and drops the fraction; not-a-number reads as 0.
std::uint16_t clamp_truncate(double v, double max) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= max) return static_cast<std::uint16_t>(max);
    return static_cast<std::uint16_t>(v);
}

// A coordinate over the display's extent, clamped to [0, 1] and scaled. Positions are on the
// recorded display, relative to its top-left corner, so points off it (the pointer on another
// display) clamp to an edge.
std::uint16_t scale(double coordinate, double extent, double max) {
    double q = coordinate / extent;
    if (std::isnan(q)) return 0;
    q = std::clamp(q, 0.0, 1.0);
    return static_cast<std::uint16_t>(q * max);
}

} // namespace

std::vector<std::uint8_t> encode_cursor_binary(const CursorRecording& recording) {
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + RECORD_SIZE * recording.events.size());
    for (std::uint8_t b : {0x43, 0x4C, 0x02, 0x00})
        out.push_back(b);
    put_u32(out, recording.screen_width);
    put_u32(out, recording.screen_height);

    const double width = recording.screen_width;
    const double height = recording.screen_height;
    double previous = 0.0;
    for (const CursorEvent& e : recording.events) {
        put_u16(out, clamp_truncate(e.time_ms - previous, 65535.0));
        std::uint16_t x = scale(e.x, width, 32767.0);
        if (e.pressed) x |= 0x8000;
        put_u16(out, x);
        put_u16(out, scale(e.y, height, 65535.0));
        out.push_back(static_cast<std::uint8_t>(e.shape));
        // The exact time, not the written sum: truncated fractions are not carried over.
        previous = e.time_ms;
    }
    return out;
}

std::expected<void, std::string> write_cursor_file(const std::filesystem::path& path,
                                                   const CursorRecording& recording) {
    const std::vector<std::uint8_t> bytes = encode_cursor_binary(recording);
    // mkostemp creates the file owner-only and never opens one that is already there.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = write_all(fd.get(), data); !written) return fail(written.error());
    if (::close(fd.release()) != 0) return fail(std::strerror(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
    return {};
}

} // namespace uploader::cursor_encode
