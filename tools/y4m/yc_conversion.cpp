#include "tools/y4m/yc_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvo::y4m {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0)))
        --q;
    return q;
}

std::int16_t forward_value(std::int64_t code, const channel_scale& s)
{
    // round_half_up((code - offset) * 4096 / span)
    const std::int64_t v = floor_div(2 * (code - s.offset) * 4096 + s.span, 2 * std::int64_t{s.span});
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

std::vector<std::int16_t> forward_table(const format& fmt, const channel_scale& s)
{
    std::vector<std::int16_t> t(std::size_t{1} << fmt.depth);
    for (std::size_t c = 0; c < t.size(); ++c)
        t[c] = forward_value(static_cast<std::int64_t>(c), s);
    return t;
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

// A wide sample above the depth's maximum reads as the maximum; a byte always indexes a full table.
template <class S>
inline std::uint32_t table_index(S code, std::uint32_t max_code)
{
    if constexpr (sizeof(S) == 1)
        return code;
    else
        return std::min<std::uint32_t>(code, max_code);
}

template <class S>
inline S back_sample(std::int32_t value, S source, const std::int16_t* table, const channel_scale& s,
                     std::uint32_t max_code)
{
    // |value| <= 32768 and span < 65536, so the product fits 32 bits.
    const std::int32_t code = ((value * s.span + 2048) >> 12) + s.offset;
    const std::int32_t back = std::clamp<std::int32_t>(code, 0, static_cast<std::int32_t>(max_code));
    // A select, not a branch: on noisy video which samples changed is unpredictable.
    const std::int32_t keep = -static_cast<std::int32_t>(value == table[table_index(source, max_code)]);
    return static_cast<S>((source & keep) | (back & ~keep));
}

// Rounded half up, over the 1 to 8 pixels a chroma sample covers.
inline std::int32_t rounded_mean(std::int32_t sum, std::int32_t count)
{
    if ((count & (count - 1)) == 0)
        return (sum + (count >> 1)) >> std::countr_zero(static_cast<std::uint32_t>(count));
    return static_cast<std::int32_t>(floor_div(2 * std::int64_t{sum} + count, 2 * std::int64_t{count}));
}

struct tables {
    const std::int16_t* luma;
    const std::int16_t* chroma;
    channel_scale luma_scale;
    channel_scale chroma_scale;
    std::uint32_t max_code;
};

template <class S, int ShiftX>
void frame_to_yc(const format& fmt, const tables& t, const unsigned char* bytes, PIXEL_YC* out,
                 std::ptrdiff_t pitch)
{
    const plane_set<const S> p = planes_of<const S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    const std::int32_t cw = fmt.chroma_width();
    for (std::int32_t row = 0; row < fmt.height; ++row) {
        const S* y = p.y + static_cast<std::ptrdiff_t>(row) * w;
        PIXEL_YC* o = out + row * pitch;
        if (!fmt.has_chroma) {
            for (std::int32_t x = 0; x < w; ++x)
                o[x] = {t.luma[table_index(y[x], t.max_code)], 0, 0};
            continue;
        }
        const std::ptrdiff_t crow = static_cast<std::ptrdiff_t>(row >> fmt.chroma_shift_y) * cw;
        const S* cb = p.cb + crow;
        const S* cr = p.cr + crow;
        for (std::int32_t x = 0; x < w; ++x)
            o[x] = {t.luma[table_index(y[x], t.max_code)], t.chroma[table_index(cb[x >> ShiftX], t.max_code)],
                    t.chroma[table_index(cr[x >> ShiftX], t.max_code)]};
    }
}

template <class S, int ShiftX>
void frame_from_yc(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                   const unsigned char* source, unsigned char* bytes)
{
    const plane_set<const S> s = planes_of<const S>(fmt, source);
    const plane_set<S> p = planes_of<S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    const std::int32_t h = fmt.height;
    for (std::int32_t row = 0; row < h; ++row) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * w;
        const S* sy = s.y + at;
        S* y = p.y + at;
        const PIXEL_YC* i = in + row * pitch;
        for (std::int32_t x = 0; x < w; ++x)
            y[x] = back_sample<S>(i[x].y, sy[x], t.luma, t.luma_scale, t.max_code);
    }
    if (!fmt.has_chroma)
        return;
    const std::int32_t cw = fmt.chroma_width();
    const std::int32_t block_rows = 1 << fmt.chroma_shift_y;
    if (ShiftX == 0 && block_rows == 1) {
        for (std::int32_t row = 0; row < h; ++row) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * cw;
            const S* scb = s.cb + at;
            const S* scr = s.cr + at;
            S* cb = p.cb + at;
            S* cr = p.cr + at;
            const PIXEL_YC* i = in + row * pitch;
            for (std::int32_t x = 0; x < w; ++x) {
                cb[x] = back_sample<S>(i[x].cb, scb[x], t.chroma, t.chroma_scale, t.max_code);
                cr[x] = back_sample<S>(i[x].cr, scr[x], t.chroma, t.chroma_scale, t.max_code);
            }
        }
        return;
    }
    std::vector<std::int32_t> sum_cb(static_cast<std::size_t>(cw)), sum_cr(static_cast<std::size_t>(cw));
    for (std::int32_t crow = 0; crow < fmt.chroma_height(); ++crow) {
        const std::int32_t first = crow * block_rows;
        const std::int32_t rows = std::min(block_rows, h - first);
        std::fill(sum_cb.begin(), sum_cb.end(), 0);
        std::fill(sum_cr.begin(), sum_cr.end(), 0);
        for (std::int32_t r = first; r < first + rows; ++r) {
            const PIXEL_YC* i = in + r * pitch;
            for (std::int32_t x = 0; x < w; ++x) {
                sum_cb[static_cast<std::size_t>(x >> ShiftX)] += i[x].cb;
                sum_cr[static_cast<std::size_t>(x >> ShiftX)] += i[x].cr;
            }
        }
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(crow) * cw;
        const S* scb = s.cb + at;
        const S* scr = s.cr + at;
        S* cb = p.cb + at;
        S* cr = p.cr + at;
        for (std::int32_t cx = 0; cx < cw; ++cx) {
            const std::int32_t columns = std::min(1 << ShiftX, w - (cx << ShiftX));
            const std::int32_t count = columns * rows;
            cb[cx] = back_sample<S>(rounded_mean(sum_cb[static_cast<std::size_t>(cx)], count), scb[cx],
                                    t.chroma, t.chroma_scale, t.max_code);
            cr[cx] = back_sample<S>(rounded_mean(sum_cr[static_cast<std::size_t>(cx)], count), scr[cx],
                                    t.chroma, t.chroma_scale, t.max_code);
        }
    }
}

template <class S>
void dispatch_to_yc(const format& fmt, const tables& t, const unsigned char* bytes, PIXEL_YC* out,
                    std::ptrdiff_t pitch)
{
    switch (fmt.has_chroma ? fmt.chroma_shift_x : 0) {
    case 0: frame_to_yc<S, 0>(fmt, t, bytes, out, pitch); break;
    case 1: frame_to_yc<S, 1>(fmt, t, bytes, out, pitch); break;
    default: frame_to_yc<S, 2>(fmt, t, bytes, out, pitch); break;
    }
}

template <class S>
void dispatch_from_yc(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                      const unsigned char* source, unsigned char* bytes)
{
    switch (fmt.has_chroma ? fmt.chroma_shift_x : 0) {
    case 0: frame_from_yc<S, 0>(fmt, t, in, pitch, source, bytes); break;
    case 1: frame_from_yc<S, 1>(fmt, t, in, pitch, source, bytes); break;
    default: frame_from_yc<S, 2>(fmt, t, in, pitch, source, bytes); break;
    }
}

} // namespace

channel_scale luma_scale(const format& fmt)
{
    if (fmt.full_range)
        return {0, static_cast<std::int32_t>(fmt.max_code())};
    const std::int32_t k = 1 << (fmt.depth - 8);
    return {16 * k, 219 * k};
}

channel_scale chroma_scale(const format& fmt)
{
    if (fmt.full_range)
        return {1 << (fmt.depth - 1), static_cast<std::int32_t>(fmt.max_code())};
    const std::int32_t k = 1 << (fmt.depth - 8);
    return {128 * k, 224 * k};
}

yc_converter::yc_converter(const format& fmt)
    : fmt_(fmt), luma_(luma_scale(fmt)), chroma_(chroma_scale(fmt)),
      luma_table_(forward_table(fmt, luma_)), chroma_table_(forward_table(fmt, chroma_))
{
}

void yc_converter::to_yc(const frame& in, PIXEL_YC* out, std::ptrdiff_t pitch) const
{
    if (in.size() != fmt_.frame_bytes())
        throw error("frame of " + std::to_string(in.size()) + " bytes where the format has " +
                    std::to_string(fmt_.frame_bytes()));
    const tables t{luma_table_.data(), chroma_table_.data(), luma_, chroma_, fmt_.max_code()};
    if (fmt_.depth > 8)
        dispatch_to_yc<std::uint16_t>(fmt_, t, in.data(), out, pitch);
    else
        dispatch_to_yc<std::uint8_t>(fmt_, t, in.data(), out, pitch);
}

void yc_converter::from_yc(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out) const
{
    const std::size_t bytes = fmt_.frame_bytes();
    if (source.size() != bytes)
        throw error("frame of " + std::to_string(source.size()) + " bytes where the format has " +
                    std::to_string(bytes));
    if (&out != &source) {
        out.resize(bytes);
        out.parameters = source.parameters;
        if (fmt_.has_alpha) {
            const std::size_t alpha = bytes - fmt_.luma_plane_bytes();
            std::memcpy(out.data() + alpha, source.data() + alpha, fmt_.luma_plane_bytes());
        }
    }
    const tables t{luma_table_.data(), chroma_table_.data(), luma_, chroma_, fmt_.max_code()};
    if (fmt_.depth > 8)
        dispatch_from_yc<std::uint16_t>(fmt_, t, in, pitch, source.data(), out.data());
    else
        dispatch_from_yc<std::uint8_t>(fmt_, t, in, pitch, source.data(), out.data());
}

} // namespace kelvo::y4m
