/*
 * Converts packed 32-bit RGB pixels to planar yuv420p using BT.709 limited-range colours in
 * integer fixed point. rgb32_layout maps a pixel format to one of four byte orders.
 * rgb32_to_yuv420p clamps the requested range of row pairs and passes it to convert, which turns
 * the byte order into template offsets for R, G and B. rows walks the row pairs and handles an odd
 * last row or column, and pairs_of_rows does the per-pixel work on two rows at once. Each chroma
 * sample is built from the sum of a 2x2 block, and the division by four happens inside the final
 * shift.
 */
#include "rgb_to_yuv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace mavu {

namespace {

// BT.709 in fixed point with 16 fractional bits. Limited range: luma 16..235, chroma 16..240.
// The green weights are what makes each row of coefficients sum exactly as it should, so grey
// has no colour and white is exactly 235.
constexpr int kShift = 16;
// kKg is derived from the other two weights, so the three luma weights sum to exactly 1.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
// Limited range squeezes 0..255 into 219 luma steps and 224 chroma steps.
constexpr double kLumaScale = 219.0 / 255.0, kChromaScale = 224.0 / 255.0;

// Rounds half away from zero, so negative weights are handled like positive ones; fixed(0.5) is
// 32768.
constexpr int fixed(double v) {
    return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5));
}

constexpr int kYr = fixed(kKr * kLumaScale);
constexpr int kYb = fixed(kKb * kLumaScale);
// kYg is taken as the remainder, so kYr + kYg + kYb equals fixed(kLumaScale) exactly and no
// rounding error accumulates across the three weights.
constexpr int kYg = fixed(kLumaScale) - kYr - kYb;
constexpr int kCbR = fixed(-kKr / (2 * (1 - kKb)) * kChromaScale);
constexpr int kCbB = fixed(0.5 * kChromaScale);
// The blue-difference row sums to zero, so any grey (r == g == b) lands on the offset alone, which
// is 128.
constexpr int kCbG = -kCbR - kCbB;
constexpr int kCrR = fixed(0.5 * kChromaScale);
constexpr int kCrB = fixed(-kKb / (2 * (1 - kKr)) * kChromaScale);
constexpr int kCrG = -kCrR - kCrB;
// This is 16 plus half a unit, so the shift by kShift rounds to nearest instead of truncating.
constexpr int kLumaOffset = (16 << kShift) + (1 << (kShift - 1));
// Chroma is taken from the sums of four pixels: two more bits to shift away.
constexpr int kChromaOffset = (128 << (kShift + 2)) + (1 << (kShift + 1));

// Checks that the derived green weight differs by at most one unit from rounding it directly.
static_assert(kYg == fixed(kKg * kLumaScale) || kYg == fixed(kKg * kLumaScale) + 1 ||
              kYg == fixed(kKg * kLumaScale) - 1);

// r, g and b are single 8-bit samples, 0..255.
inline std::uint8_t luma(int r, int g, int b) {
    return static_cast<std::uint8_t>((kYr * r + kYg * g + kYb * b + kLumaOffset) >> kShift);
}
// r4, g4 and b4 are sums of four samples, 0..1020, and the shift by kShift + 2 also divides by
// four. The products stay far below the int limit.
inline std::uint8_t blue_difference(int r4, int g4, int b4) {
    return static_cast<std::uint8_t>((kCbR * r4 + kCbG * g4 + kCbB * b4 + kChromaOffset) >>
                                     (kShift + 2));
}
inline std::uint8_t red_difference(int r4, int g4, int b4) {
    return static_cast<std::uint8_t>((kCrR * r4 + kCrG * g4 + kCrB * b4 + kChromaOffset) >>
                                     (kShift + 2));
}

// Two source rows into two luma rows and one row of each chroma plane, `pairs` pixel pairs.
// Plain loops that the compiler turns into vector code.
template <int R, int G, int B>
[[gnu::always_inline]] inline void pairs_of_rows(const std::uint8_t* __restrict top,
                                                 const std::uint8_t* __restrict bottom, int pairs,
                                                 std::uint8_t* __restrict y_top,
                                                 std::uint8_t* __restrict y_bottom,
                                                 std::uint8_t* __restrict u,
                                                 std::uint8_t* __restrict v) {
    // Each pixel takes 4 bytes, so pixel pair i starts at byte 8 * i of each row.
    for (int i = 0; i < pairs; ++i) {
        const std::uint8_t* a = top + 8 * i;
        const std::uint8_t* c = bottom + 8 * i;
        const int r0 = a[R], g0 = a[G], b0 = a[B];
        const int r1 = a[4 + R], g1 = a[4 + G], b1 = a[4 + B];
        const int r2 = c[R], g2 = c[G], b2 = c[B];
        const int r3 = c[4 + R], g3 = c[4 + G], b3 = c[4 + B];
        y_top[2 * i] = luma(r0, g0, b0);
        y_top[2 * i + 1] = luma(r1, g1, b1);
        y_bottom[2 * i] = luma(r2, g2, b2);
        y_bottom[2 * i + 1] = luma(r3, g3, b3);
        // One 2x2 block feeds one U and one V sample.
        const int r = r0 + r1 + r2 + r3, g = g0 + g1 + g2 + g3, b = b0 + b1 + b2 + b3;
        u[i] = blue_difference(r, g, b);
        v[i] = red_difference(r, g, b);
    }
}

template <int R, int G, int B>
[[gnu::always_inline]] inline void rows(const std::uint8_t* source, int stride, int width,
                                        int height, int first_pair, int last_pair, AVFrame* out) {
    // With an odd width, for example 5, this gives 2 full pairs, and the fifth column is handled
    // after the loop.
    const int pairs = width / 2;
    // An odd last row is its own partner; its second luma row goes here and is dropped.
    std::vector<std::uint8_t> spare_luma(height % 2 != 0 ? static_cast<std::size_t>(width) : 0);
    for (int pair = first_pair; pair < last_pair; ++pair) {
        const int top_row = 2 * pair;
        // When height is 5, pair 2 has top row 4, and the bottom row is clamped to 4 as well, so
        // the last row is paired with itself.
        const int bottom_row = std::min(top_row + 1, height - 1);
        const std::uint8_t* top = source + static_cast<std::ptrdiff_t>(top_row) * stride;
        const std::uint8_t* bottom = source + static_cast<std::ptrdiff_t>(bottom_row) * stride;
        std::uint8_t* y_top = out->data[0] + static_cast<std::ptrdiff_t>(top_row) * out->linesize[0];
        std::uint8_t* y_bottom =
            bottom_row == top_row
                ? spare_luma.data()
                : out->data[0] + static_cast<std::ptrdiff_t>(bottom_row) * out->linesize[0];
        std::uint8_t* u = out->data[1] + static_cast<std::ptrdiff_t>(pair) * out->linesize[1];
        std::uint8_t* v = out->data[2] + static_cast<std::ptrdiff_t>(pair) * out->linesize[2];
        pairs_of_rows<R, G, B>(top, bottom, pairs, y_top, y_bottom, u, v);
        if (width % 2 != 0) {
            // An odd last column is its own partner.
            const std::uint8_t* a = top + 4 * (width - 1);
            const std::uint8_t* c = bottom + 4 * (width - 1);
            y_top[width - 1] = luma(a[R], a[G], a[B]);
            y_bottom[width - 1] = luma(c[R], c[G], c[B]);
            // Doubling the single column gives a four-sample sum, so the same rounding and shift
            // apply as for a full block.
            const int r = 2 * (a[R] + c[R]), g = 2 * (a[G] + c[G]), b = 2 * (a[B] + c[B]);
            u[pairs] = blue_difference(r, g, b);
            v[pairs] = red_difference(r, g, b);
        }
    }
}

// Built for AVX2 and for any x86-64; the loader picks the one the processor runs.
__attribute__((target_clones("avx2", "default"))) void
convert(Rgb32Layout layout, const std::uint8_t* source, int stride, int width, int height,
        int first_pair, int last_pair, AVFrame* out) {
    // The template arguments are the byte offsets of R, G and B within a pixel; for example, Xrgb
    // skips byte 0 and reads R from byte 1.
    switch (layout) {
    case Rgb32Layout::Bgrx:
        rows<2, 1, 0>(source, stride, width, height, first_pair, last_pair, out);
        break;
    case Rgb32Layout::Rgbx:
        rows<0, 1, 2>(source, stride, width, height, first_pair, last_pair, out);
        break;
    case Rgb32Layout::Xrgb:
        rows<1, 2, 3>(source, stride, width, height, first_pair, last_pair, out);
        break;
    case Rgb32Layout::Xbgr:
        rows<3, 2, 1>(source, stride, width, height, first_pair, last_pair, out);
        break;
    }
}

} // namespace

// Formats with alpha and with padding share a layout because the fourth byte is never read.
std::optional<Rgb32Layout> rgb32_layout(AVPixelFormat format) {
    switch (format) {
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA:
        return Rgb32Layout::Bgrx;
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA:
        return Rgb32Layout::Rgbx;
    case AV_PIX_FMT_0RGB:
    case AV_PIX_FMT_ARGB:
        return Rgb32Layout::Xrgb;
    case AV_PIX_FMT_0BGR:
    case AV_PIX_FMT_ABGR:
        return Rgb32Layout::Xbgr;
    default:
        return std::nullopt;
    }
}

void rgb32_to_yuv420p(Rgb32Layout layout, const std::uint8_t* source, int source_stride, int width,
                      int height, int first_pair, int last_pair, AVFrame* out) {
    // The pair range is clamped to [0, ceil(height / 2)); for example, height 5 allows pairs 0..2.
    // An empty or inverted range makes the loop in rows run zero times.
    convert(layout, source, source_stride, width, height, std::max(0, first_pair),
            std::min((height + 1) / 2, last_pair), out);
}

} // namespace mavu
