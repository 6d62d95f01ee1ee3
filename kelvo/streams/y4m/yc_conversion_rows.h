// What the portable and the vector conversion code share: the planes of a frame, the lookup tables
// and the per-sample steps of the portable code (which the vector code's row ends use), and the
// vector code's entry points (yc_conversion_sse2.cpp, yc_conversion_avx2.cpp).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/host_records.h"
#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"
#include "kelvo/system/processor.h"

namespace kelvo::streams::y4m::rows {

inline std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Samples of the stream: a byte up to 8 bits, a 16-bit word above (S may be const).
template <class S>
struct plane_set {
    S* y;
    S* cb;
    S* cr;
};

template <class S, class Byte>
plane_set<S> planes_of(const format& fmt, Byte* bytes)
{
    const std::size_t luma = fmt.luma_plane_bytes();
    const std::size_t chroma = fmt.chroma_plane_bytes();
    // Plane offsets are whole samples, so a word plane starts on a word.
    auto* base = reinterpret_cast<S*>(bytes);
    return {base, base + luma / sizeof(S), base + (luma + chroma) / sizeof(S)};
}

struct tables {
    const std::int16_t* luma;   // code -> value for every code a sample can hold
    const std::int16_t* chroma;
    channel_scale luma_scale;
    channel_scale chroma_scale;
    std::uint32_t max_code;
    byte_line luma_bytes, chroma_bytes; // exact only for byte samples
};

template <class S>
inline S back_sample(std::int32_t value, S source, const std::int16_t* table, const channel_scale& s,
                     std::uint32_t max_code)
{
    // |value| <= 32768 and span < 65536, so the product fits 32 bits.
    const std::int32_t code = ((value * s.span + 2048) >> 12) + s.offset;
    const std::int32_t back = std::clamp<std::int32_t>(code, 0, static_cast<std::int32_t>(max_code));
    // A select, not a branch: on noisy video which samples changed is unpredictable.
    const std::int32_t keep = -static_cast<std::int32_t>(value == table[source]);
    return static_cast<S>((source & keep) | (back & ~keep));
}

// Rounded half up, over the 1 to 8 pixels a chroma sample covers.
inline std::int32_t rounded_mean(std::int32_t sum, std::int32_t count)
{
    if ((count & (count - 1)) == 0)
        return (sum + (count >> 1)) >> std::countr_zero(static_cast<std::uint32_t>(count));
    return static_cast<std::int32_t>(floor_div(2 * std::int64_t{sum} + count, 2 * std::int64_t{count}));
}

// Calls run(sample, shift) with a value of the format's sample type (8 or 16 bits) and
// std::integral_constant of its horizontal chroma shift (0 without chroma): the instantiations the
// per-row loops are written for.
template <class Run>
void for_format(const format& fmt, Run run)
{
    auto with_shift = [&fmt, &run](auto sample) {
        switch (fmt.has_chroma ? fmt.chroma_shift_x : 0) {
        case 0: run(sample, std::integral_constant<int, 0>{}); break;
        case 1: run(sample, std::integral_constant<int, 1>{}); break;
        default: run(sample, std::integral_constant<int, 2>{}); break;
        }
    };
    if (fmt.depth > 8)
        with_shift(std::uint16_t{});
    else
        with_shift(std::uint8_t{});
}

// One code's row functions: rows y0..y1-1 into the editor's pixels and back.
using to_yc_rows_fn = void (*)(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0,
                               std::int32_t y1, PIXEL_YC* out, std::ptrdiff_t pitch);
using from_yc_rows_fn = void (*)(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                                 const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1);

// The vector code, row for row the portable code's results, compiled where the compiler has the
// x86 vector extensions; each may run only where the processor has its instruction set.
#if KELVO_X86_VECTORS
void to_yc_sse2(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch);
void to_yc_avx2(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch);
void from_yc_sse2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1);
void from_yc_avx2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1);
#endif

} // namespace kelvo::streams::y4m::rows
