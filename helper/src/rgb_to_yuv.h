#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <optional>

namespace mavu {

// The byte order of a packed 32-bit RGB pixel; x is a byte that is not read (alpha or padding).
enum class Rgb32Layout { Bgrx, Rgbx, Xrgb, Xbgr };

// The layout of a packed 32-bit RGB format (alpha or not); nothing for any other format.
std::optional<Rgb32Layout> rgb32_layout(AVPixelFormat format);

// A packed 32-bit RGB picture, cropped to `width` x `height`, as the encoder takes it: yuv420p
// with BT.709 limited-range colours, each chroma sample the mean of its 2x2 pixels (an odd last
// column or row counts twice). Each output row pair depends on its two source rows only, so
// rows [2 * first_pair, 2 * last_pair) can be converted alone, with the result converting the
// whole picture gives there.
void rgb32_to_yuv420p(Rgb32Layout layout, const std::uint8_t* source, int source_stride, int width,
                      int height, int first_pair, int last_pair, AVFrame* out);

} // namespace mavu
