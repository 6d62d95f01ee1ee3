/*
 * Turns planar Y4M samples into interleaved PIXEL_YC pixels through lookup tables, and filtered
 * pixels back into samples with the source frame at hand. A yc_converter derives its scales,
 * tables and byte lines once from the format, and the conversions only read them. Each conversion
 * checks its frame and rows, bundles those members into rows::tables and goes through a table of
 * row functions, filled at start for this processor, to the portable, SSE2 or AVX2 code. Going
 * back takes two steps in order: prepare_back sizes the output and copies its alpha plane, then
 * from_yc_rows fills luma and chroma, in bands if wanted.
 */
#include "kelvo/streams/y4m/yc_conversion.h"

#include "kelvo/streams/y4m/yc_conversion_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kelvo::streams::y4m {
namespace {

using namespace rows;

std::int16_t forward_value(std::int64_t code, const channel_scale& s)
{
    // round_half_up((code - offset) * 4096 / span)
    const std::int64_t v = rows::floor_div(2 * (code - s.offset) * 4096 + s.span, 2 * std::int64_t{s.span});
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// code -> value for every code a sample can hold, 256 for a byte and 65536 for a word: a wide
// sample above the depth's maximum reads as the maximum, and a lookup needs no clamp.
std::vector<std::int16_t> forward_table(const format& fmt, const channel_scale& s)
{
    std::vector<std::int16_t> t(fmt.depth > 8 ? 65536 : 256);
    const std::int64_t max_code = fmt.max_code();
    for (std::size_t c = 0; c < t.size(); ++c)
        t[c] = forward_value(std::min(static_cast<std::int64_t>(c), max_code), s);
    return t;
}

// The search for a byte_line: the slope M / 4096 within a few steps of 4096 / span, and for each
// the adds that keep every code's value within [value, value + 1) x 4096.
byte_line search_byte_line(const std::int16_t* table, const channel_scale& s)
{
    // The slope carries 12 fraction bits on top of the 4096 scale: for span 219 it is 16777216 /
    // 219 = 76608. Nearer slopes are tried first.
    const std::int64_t near = 4096 * 4096 / s.span;
    for (std::int64_t step = 0; step <= 64; ++step) {
        for (const std::int64_t m : {near + step, near - step}) {
            std::int64_t low_add = std::numeric_limits<std::int64_t>::min(), high_add = std::numeric_limits<std::int64_t>::max();
            for (std::int64_t c = 0; c < 256; ++c) {
                // Code c needs table[c] * 4096 <= c * m + add < (table[c] + 1) * 4096 for the
                // shift by 12 to give table[c]. Intersecting these bounds over the 256 codes
                // leaves the adds from low_add up to, but not including, high_add, hence the
                // strict comparison below.
                low_add = std::max(low_add, table[c] * std::int64_t{4096} - c * m);
                high_add = std::min(high_add, (table[c] + 1) * std::int64_t{4096} - c * m);
            }
            // Splits m so that 2 * low + high == m with both halves in 16 bits, as the
            // multiply-add of (2 * code, code) needs. For m = 76608, m / 2 is too large, so low =
            // 32767 and high = 76608 - 65534 = 11074.
            const std::int64_t low = std::min<std::int64_t>(32767, m / 2), high = m - 2 * low;
            // The sums stay within 32 bits: 255 m and the add are far below 2^31.
            if (low_add < high_add && high >= -32768 && high <= 32767 && low_add > -(std::int64_t{1} << 30))
                return {true, static_cast<std::int16_t>(low), static_cast<std::int16_t>(high),
                        static_cast<std::int32_t>(low_add)};
        }
    }
    return {false, 0, 0, 0};
}

// S is the sample type and ShiftX the horizontal chroma shift, fixed at compile time; the vertical
// shift stays a run-time value. S must match the table size, since samples index the tables
// unchecked.
template <class S, int ShiftX> void rows_to_yc(const format& fmt, const rows::tables& t, const unsigned char* bytes,
                                               std::int32_t y0, std::int32_t y1, PIXEL_YC* out, std::ptrdiff_t pitch)
{
    const rows::plane_set<const S> p = rows::planes_of<const S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    const std::int32_t cw = fmt.chroma_width();
    for (std::int32_t row = y0; row < y1; ++row) {
        const S* y = p.y + static_cast<std::ptrdiff_t>(row) * w;
        // `out` starts at row y0, while the planes are addressed from the frame's first row.
        PIXEL_YC* o = out + (row - y0) * pitch;
        if (!fmt.has_chroma) {
            for (std::int32_t x = 0; x < w; ++x)
                o[x] = {t.luma[y[x]], 0, 0};
            continue;
        }
        // With a vertical shift of 1, rows 2 and 3 both read chroma row 1, so a band may start in
        // the middle of a chroma row in this direction.
        const std::ptrdiff_t crow = static_cast<std::ptrdiff_t>(row >> fmt.chroma_shift_y) * cw;
        const S* cb = p.cb + crow;
        const S* cr = p.cr + crow;
        for (std::int32_t x = 0; x < w; ++x)
            o[x] = {t.luma[y[x]], t.chroma[cb[x >> ShiftX]], t.chroma[cr[x >> ShiftX]]};
    }
}

template <class S, int ShiftX> void rows_from_yc(const format& fmt, const rows::tables& t, const PIXEL_YC* in,
                                                 std::ptrdiff_t pitch, const unsigned char* source,
                                                 unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    // `source` and `bytes` may be the same frame: each source sample is read for its own result
    // before that position is written, and no later step needs it again.
    const rows::plane_set<const S> s = rows::planes_of<const S>(fmt, source);
    const rows::plane_set<S> p = rows::planes_of<S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    for (std::int32_t row = y0; row < y1; ++row) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * w;
        const S* sy = s.y + at;
        S* y = p.y + at;
        const PIXEL_YC* i = in + (row - y0) * pitch;
        for (std::int32_t x = 0; x < w; ++x)
            y[x] = rows::back_sample<S>(i[x].y, sy[x], t.luma, t.luma_scale, t.max_code);
    }
    if (!fmt.has_chroma)
        return;
    const std::int32_t cw = fmt.chroma_width();
    const std::int32_t block_rows = 1 << fmt.chroma_shift_y;
    // Each pixel has its own chroma sample here, so there is nothing to average.
    if (ShiftX == 0 && block_rows == 1) {
        for (std::int32_t row = y0; row < y1; ++row) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * cw;
            const S* scb = s.cb + at;
            const S* scr = s.cr + at;
            S* cb = p.cb + at;
            S* cr = p.cr + at;
            const PIXEL_YC* i = in + (row - y0) * pitch;
            for (std::int32_t x = 0; x < w; ++x) {
                cb[x] = rows::back_sample<S>(i[x].cb, scb[x], t.chroma, t.chroma_scale, t.max_code);
                cr[x] = rows::back_sample<S>(i[x].cr, scr[x], t.chroma, t.chroma_scale, t.max_code);
            }
        }
        return;
    }
    std::vector<std::int32_t> sum_cb(static_cast<std::size_t>(cw)), sum_cr(static_cast<std::size_t>(cw));
    // The first chroma row is found by shifting y0 down, so y0 has to begin a chroma row;
    // otherwise `first` would lie above y0 and the pixel pointer before `in`. from_yc_rows checks
    // this.
    for (std::int32_t crow = y0 >> fmt.chroma_shift_y; crow << fmt.chroma_shift_y < y1; ++crow) {
        const std::int32_t first = crow * block_rows;
        // The last chroma row may cover fewer rows: with height 5 and blocks of 2, chroma row 2
        // starts at row 4 and has one. This local does not disturb rows::back_sample below,
        // because a name before :: is looked up among namespaces and types, not variables.
        const std::int32_t rows = std::min(block_rows, y1 - first);
        std::fill(sum_cb.begin(), sum_cb.end(), 0);
        std::fill(sum_cr.begin(), sum_cr.end(), 0);
        for (std::int32_t r = first; r < first + rows; ++r) {
            const PIXEL_YC* i = in + (r - y0) * pitch;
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
            // The right edge is cut the same way: at width 5 and ShiftX 1, column 2 covers min(2,
            // 5 - 4) = 1 pixel. Dividing by the real count keeps the mean of an unchanged block
            // equal to the forward value, which is what lets the source sample survive.
            const std::int32_t columns = std::min(1 << ShiftX, w - (cx << ShiftX));
            const std::int32_t count = columns * rows;
            cb[cx] = rows::back_sample<S>(rows::rounded_mean(sum_cb[static_cast<std::size_t>(cx)], count), scb[cx],
                                          t.chroma, t.chroma_scale, t.max_code);
            cr[cx] = rows::back_sample<S>(rows::rounded_mean(sum_cr[static_cast<std::size_t>(cx)], count), scr[cx],
                                          t.chroma, t.chroma_scale, t.max_code);
        }
    }
}

} // namespace

channel_scale luma_scale(const format& fmt)
{
    if (fmt.full_range)
        return {0, static_cast<std::int32_t>(fmt.max_code())};
    // Studio levels are the 8-bit ones scaled by a power of two: depth 10 gives k = 4, offset 64
    // and span 876. The shift needs a depth of at least 8.
    const std::int32_t k = 1 << (fmt.depth - 8);
    return {16 * k, 219 * k};
}

channel_scale chroma_scale(const format& fmt)
{
    // The centre is half a code above the middle of the range, so the ends are not symmetric: at
    // depth 8, code 0 becomes -2056 and code 255 becomes 2040.
    if (fmt.full_range)
        return {1 << (fmt.depth - 1), static_cast<std::int32_t>(fmt.max_code())};
    const std::int32_t k = 1 << (fmt.depth - 8);
    return {128 * k, 224 * k};
}

// Members initialise in the order the class declares them: the tables need the scales, and the
// byte lines need the finished tables. Keep that order when adding or moving fields. Above 8 bits
// the search is skipped and `exact` stays false.
yc_converter::yc_converter(const format& fmt)
    : fmt_(fmt), luma_(luma_scale(fmt)), chroma_(chroma_scale(fmt)),
      luma_table_(forward_table(fmt, luma_)), chroma_table_(forward_table(fmt, chroma_)),
      luma_bytes_(fmt.depth > 8 ? byte_line{} : search_byte_line(luma_table_.data(), luma_)),
      chroma_bytes_(fmt.depth > 8 ? byte_line{} : search_byte_line(chroma_table_.data(), chroma_))
{
}

namespace {

void to_yc_portable(const format& fmt, const rows::tables& t, const unsigned char* bytes, std::int32_t y0,
                    std::int32_t y1, PIXEL_YC* out, std::ptrdiff_t pitch)
{
    // for_format hands over two values of which only the types matter here; they select the
    // template instance for this format.
    rows::for_format(fmt, [&](auto sample, auto shift) {
        rows_to_yc<decltype(sample), decltype(shift)::value>(fmt, t, bytes, y0, y1, out, pitch);
    });
}

void from_yc_portable(const format& fmt, const rows::tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                      const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    rows::for_format(fmt, [&](auto sample, auto shift) {
        rows_from_yc<decltype(sample), decltype(shift)::value>(fmt, t, in, pitch, source, bytes, y0, y1);
    });
}

// One code's row functions; none where the processor lacks its instruction set.
struct row_code {
    rows::to_yc_rows_fn to_yc = nullptr;
    rows::from_yc_rows_fn from_yc = nullptr;
};

using row_codes = std::array<row_code, 4>; // by yc_converter::code

// What each code runs on `cpu`; best is AVX2 where it has it, else SSE2, else the portable code.
row_codes row_codes_for(const system::processor& cpu)
{
    using code = yc_converter::code;
    row_codes codes;
    auto at = [&codes](code c) -> row_code& { return codes[static_cast<std::size_t>(c)]; };
    at(code::portable) = {to_yc_portable, from_yc_portable};
#if KELVO_X86_VECTORS
    if (cpu.sse2)
        at(code::sse2) = {rows::to_yc_sse2, rows::from_yc_sse2};
    if (cpu.avx2)
        at(code::avx2) = {rows::to_yc_avx2, rows::from_yc_avx2};
#else
    static_cast<void>(cpu);
#endif
    // Filled last, since it copies an entry set above. An entry left null means that code cannot
    // run, so in a build without vector code this falls through to portable.
    at(code::best) = at(code::avx2).to_yc ? at(code::avx2) : at(code::sse2).to_yc ? at(code::sse2) : at(code::portable);
    return codes;
}

// Chosen once, at start, from this processor's one description.
const row_codes this_processors_codes = row_codes_for(system::this_processor());

const row_code& chosen(yc_converter::code c)
{
    // best and portable always have functions, so the exception below can only meet a forced sse2
    // or avx2.
    const row_code& way = this_processors_codes[static_cast<std::size_t>(c)];
    if (way.to_yc == nullptr)
        throw std::invalid_argument("the conversion's vector code asked for does not run here");
    return way;
}

void check_frame(const format& fmt, const frame& f)
{
    // The row loops index the planes without bounds checks and rely on this exact size. A mismatch
    // throws the stream's own error, whereas a wrong row range throws std::invalid_argument.
    if (f.size() != fmt.frame_bytes())
        throw error("frame of " + std::to_string(f.size()) + " bytes where the format has " +
                    std::to_string(fmt.frame_bytes()));
}

void check_rows(const format& fmt, std::int32_t y0, std::int32_t y1)
{
    // An empty range, y0 == y1, passes.
    if (y0 < 0 || y1 < y0 || y1 > fmt.height)
        throw std::invalid_argument("rows " + std::to_string(y0) + ".." + std::to_string(y1) + " of a frame " +
                                    std::to_string(fmt.height) + " rows high");
}

} // namespace

bool yc_converter::available(code c, const system::processor& cpu)
{
    // Builds a fresh table for the given processor, which may differ from the running one; the
    // conversions use the table made at start.
    return row_codes_for(cpu)[static_cast<std::size_t>(c)].to_yc != nullptr;
}

void yc_converter::to_yc_rows(const frame& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                              std::ptrdiff_t pitch, code c) const
{
    check_frame(fmt_, in);
    check_rows(fmt_, y0, y1);
    // The bundle points into the converter's own vectors, so it is valid for this call while the
    // converter lives.
    const rows::tables t{luma_table_.data(), chroma_table_.data(), luma_,        chroma_,
                         fmt_.max_code(),    luma_bytes_,          chroma_bytes_};
    chosen(c).to_yc(fmt_, t, in.data(), y0, y1, out, pitch);
}

void yc_converter::prepare_back(const frame& source, frame& out) const
{
    check_frame(fmt_, source);
    // Source and output being one frame, everything is in place already, and memcpy must not be
    // given overlapping ranges.
    if (&out == &source)
        return;
    const std::size_t bytes = fmt_.frame_bytes();
    // May reallocate, so this has to finish before any band is written from another thread. Luma
    // and chroma get their values later, from from_yc_rows.
    out.resize(bytes);
    out.parameters = source.parameters;
    if (fmt_.has_alpha) {
        // Alpha is the last plane and as large as luma, so it starts one luma plane before the
        // end.
        const std::size_t alpha = bytes - fmt_.luma_plane_bytes();
        std::memcpy(out.data() + alpha, source.data() + alpha, fmt_.luma_plane_bytes());
    }
}

void yc_converter::from_yc_rows(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out,
                                std::int32_t y0, std::int32_t y1, code c) const
{
    check_frame(fmt_, source);
    if (out.size() != source.size())
        throw std::invalid_argument("from_yc_rows into a frame that prepare_back has not shaped");
    check_rows(fmt_, y0, y1);
    const std::int32_t block = fmt_.has_chroma ? std::int32_t{1} << fmt_.chroma_shift_y : 1;
    // Two bands sharing a chroma row would both write it, each from part of its pixels. With
    // height 5 and blocks of 2, bands 0..4 and 4..5 pass, while 0..3 throws.
    if (y0 % block != 0 || (y1 % block != 0 && y1 != fmt_.height))
        throw std::invalid_argument("rows " + std::to_string(y0) + ".." + std::to_string(y1) +
                                    " cut a chroma row of " + std::to_string(block) + " rows");
    const rows::tables t{luma_table_.data(), chroma_table_.data(), luma_,        chroma_,
                         fmt_.max_code(),    luma_bytes_,          chroma_bytes_};
    chosen(c).from_yc(fmt_, t, in, pitch, source.data(), out.data(), y0, y1);
}

void yc_converter::to_yc(const frame& in, PIXEL_YC* out, std::ptrdiff_t pitch, code c) const
{
    to_yc_rows(in, 0, fmt_.height, out, pitch, c);
}

void yc_converter::from_yc(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out, code c) const
{
    // Must come first: from_yc_rows refuses an output whose size differs from the source.
    prepare_back(source, out);
    from_yc_rows(in, pitch, source, out, 0, fmt_.height, c);
}

} // namespace kelvo::streams::y4m
