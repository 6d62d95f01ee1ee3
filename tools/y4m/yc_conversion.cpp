/*
 * Converts between the planar samples of a Y4M frame and interleaved PIXEL_YC pixels. The way in
 * looks values up in tables built once per format and repeats each chroma sample over the pixels
 * it covers; the way back averages those pixels and scales the mean to a code. A sample whose
 * value did not change gets its source code back, so unfiltered areas survive exactly. The public
 * methods check frame and rows, pick the code path and hand over to loops instantiated per sample
 * type and chroma shift. For the way back, prepare_back must shape the output before from_yc_rows
 * fills it.
 */
#include "tools/y4m/yc_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kelvo::y4m {
namespace {

// C++ division truncates toward zero, which would round negative values the wrong way. For 8-bit
// limited luma, code 0 gives -130853 / 438: truncation yields -298, the floor -299, and the exact
// value is about -299.25.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Limited 8-bit luma has offset 16 and span 219, so code 16 becomes 0 and code 235 becomes 4096.
// Code 17 gives (8192 + 219) / 438, rounded down to 19.
std::int16_t forward_value(std::int64_t code, const channel_scale& s)
{
    // round_half_up((code - offset) * 4096 / span)
    const std::int64_t v = floor_div(2 * (code - s.offset) * 4096 + s.span, 2 * std::int64_t{s.span});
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

// Samples of the stream: a byte up to 8 bits, a 16-bit word above (S may be const).
template <class S>
struct plane_set {
    S* y;
    S* cb;
    S* cr;
};

// Finds the planes in a frame's bytes, which lie in the order luma, cb, cr. Without chroma the
// last two pointers must not be read.
template <class S, class Byte>
plane_set<S> planes_of(const format& fmt, Byte* bytes)
{
    const std::size_t luma = fmt.luma_plane_bytes();
    const std::size_t chroma = fmt.chroma_plane_bytes();
    // Plane offsets are whole samples, so a word plane starts on a word.
    auto* base = reinterpret_cast<S*>(bytes);
    return {base, base + luma / sizeof(S), base + (luma + chroma) / sizeof(S)};
}

// Scales a value back to a code, but returns the source sample if that sample converts to the same
// value. This matters most at high depths, where several codes share one value: in 16-bit limited
// luma, 4096 and 4100 both become 0, and 0 alone would come back as 4096. A source above the
// maximum code is kept as well, since the table reads it as the maximum.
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
    // For a power of two a shift replaces the division, and it also rounds down for negative sums:
    // -6 over 4 pixels gives (-6 + 2) >> 2 = -1. Other counts come from blocks cut by the right
    // edge; 5 over 3 pixels gives 13 / 6, rounded down to 2.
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

// Converts rows y0 up to but not including y1. Row y0 lands at the start of out, so a caller with
// a band passes the band's own address, and the pitch counts pixels.
template <class S, int ShiftX>
void rows_to_yc(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch)
{
    const plane_set<const S> p = planes_of<const S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    const std::int32_t cw = fmt.chroma_width();
    for (std::int32_t row = y0; row < y1; ++row) {
        const S* y = p.y + static_cast<std::ptrdiff_t>(row) * w;
        PIXEL_YC* o = out + (row - y0) * pitch;
        // A stream without chroma gets neutral zeros, and its chroma planes are never touched.
        if (!fmt.has_chroma) {
            for (std::int32_t x = 0; x < w; ++x)
                o[x] = {t.luma[y[x]], 0, 0};
            continue;
        }
        // Chroma is repeated, not interpolated: with both shifts 1, pixel x = 5 of row 3 takes
        // sample 2 of chroma row 1.
        const std::ptrdiff_t crow = static_cast<std::ptrdiff_t>(row >> fmt.chroma_shift_y) * cw;
        const S* cb = p.cb + crow;
        const S* cr = p.cr + crow;
        for (std::int32_t x = 0; x < w; ++x)
            o[x] = {t.luma[y[x]], t.chroma[cb[x >> ShiftX]], t.chroma[cr[x >> ShiftX]]};
    }
}

// The portable way back. Each output sample depends on the source sample at the same position and
// on no other, so source and bytes may be the same buffer. With subsampled chroma, y0 must be the
// first row of a chroma block; otherwise the loop below would read pixels before the start of in.
template <class S, int ShiftX>
void rows_from_yc(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    const plane_set<const S> s = planes_of<const S>(fmt, source);
    const plane_set<S> p = planes_of<S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    for (std::int32_t row = y0; row < y1; ++row) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * w;
        const S* sy = s.y + at;
        S* y = p.y + at;
        const PIXEL_YC* i = in + (row - y0) * pitch;
        for (std::int32_t x = 0; x < w; ++x)
            y[x] = back_sample<S>(i[x].y, sy[x], t.luma, t.luma_scale, t.max_code);
    }
    if (!fmt.has_chroma)
        return;
    const std::int32_t cw = fmt.chroma_width();
    const std::int32_t block_rows = 1 << fmt.chroma_shift_y;
    // With one chroma sample per pixel there is nothing to average. A format subsampled only
    // vertically has ShiftX 0 too, but takes the summing loop.
    if (ShiftX == 0 && block_rows == 1) {
        for (std::int32_t row = y0; row < y1; ++row) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * cw;
            const S* scb = s.cb + at;
            const S* scr = s.cr + at;
            S* cb = p.cb + at;
            S* cr = p.cr + at;
            const PIXEL_YC* i = in + (row - y0) * pitch;
            for (std::int32_t x = 0; x < w; ++x) {
                cb[x] = back_sample<S>(i[x].cb, scb[x], t.chroma, t.chroma_scale, t.max_code);
                cr[x] = back_sample<S>(i[x].cr, scr[x], t.chroma, t.chroma_scale, t.max_code);
            }
        }
        return;
    }
    std::vector<std::int32_t> sum_cb(static_cast<std::size_t>(cw)), sum_cr(static_cast<std::size_t>(cw));
    for (std::int32_t crow = y0 >> fmt.chroma_shift_y; crow << fmt.chroma_shift_y < y1; ++crow) {
        const std::int32_t first = crow * block_rows;
        // The frame's last chroma row may cover fewer rows: at height 5 with blocks of 2, chroma
        // row 2 starts at row 4 and covers one.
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
            // The right edge may cut a block the same way: at width 7 with blocks of 4, the second
            // one covers 3 columns. The mean must divide by the pixels really summed.
            const std::int32_t columns = std::min(1 << ShiftX, w - (cx << ShiftX));
            const std::int32_t count = columns * rows;
            cb[cx] = back_sample<S>(rounded_mean(sum_cb[static_cast<std::size_t>(cx)], count), scb[cx],
                                    t.chroma, t.chroma_scale, t.max_code);
            cr[cx] = back_sample<S>(rounded_mean(sum_cr[static_cast<std::size_t>(cx)], count), scr[cx],
                                    t.chroma, t.chroma_scale, t.max_code);
        }
    }
}

// Calls run(sample, shift) with a value of the format's sample type (8 or 16 bits) and
// std::integral_constant of its horizontal chroma shift (0 without chroma): the instantiations the
// per-frame loops are written for.
template <class Run>
void for_format(const format& fmt, Run run)
{
    // The sample is passed for its type alone; its value is not used. Turning the shift into a
    // type makes it a compile-time constant in the loops, so their inner code has no variable
    // shift.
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

// ---- The way back with AVX2 -------------------------------------------------------------------
//
// The same results as rows_from_yc, for processors with AVX2 (x86-64 and i386; not in the Windows
// build, whose compiler does not align the stack for AVX spills), where the per-sample
// work runs eight or sixteen samples at a time. The pixels are first taken apart into a row per
// component; the test whether a sample is still the source's own compares the value with the
// interval of values that round to the source code instead of looking it up in the table, since
// a table lookup cannot be vectorised.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(_WIN32)
#define KELVO_VECTOR_BACK 1
// Only functions carrying this attribute are compiled for AVX2, so the rest runs on processors
// without it. They may be called only once processor_has_avx2() has said yes.
#define KELVO_AVX2 __attribute__((target("avx2")))

// d = code - offset has value v when span * (2v - 1) <= 8192 d < span * (2v + 1) (the forward
// step's round half up). Values beyond +-8192 are held there, since no code's value comes near
// (the widest is about 4500), which keeps 8192 d and 2 span v within 32 bits.
template <class S>
[[gnu::always_inline]] inline S back_by_interval(std::int32_t value, S source, const channel_scale& m,
                                                 std::int32_t max_code)
{
    std::int32_t code = ((value * m.span + 2048) >> 12) + m.offset;
    code = code < 0 ? 0 : code > max_code ? max_code : code;
    // Mirrors forward_table, where a code above the maximum reads as the maximum. Both ways back
    // must agree on which samples they keep.
    const std::int32_t read = source > max_code ? max_code : source;
    const std::int32_t held = value < -8192 ? -8192 : value > 8191 ? 8191 : value;
    // This is 8192 d - 2 span v, and the interval test becomes -span <= t < span. For 8-bit
    // limited luma, source 17 and value 19 give 8192 - 8322 = -130, within 219 of zero, so 17 is
    // kept. Value 30 gives -4948, and the result is the scaled code 18.
    const std::int32_t t = (read - m.offset) * 8192 - 2 * m.span * held;
    return (t >= -m.span && t < m.span) ? source : static_cast<S>(code);
}

// Gives each component a contiguous row of its own, so the loops that follow can load neighbouring
// values together.
KELVO_AVX2 void deinterleave_row(const PIXEL_YC* in, std::int32_t w, std::int16_t* y, std::int16_t* cb,
                                 std::int16_t* cr)
{
    for (std::int32_t x = 0; x < w; ++x) {
        y[x] = in[x].y;
        cb[x] = in[x].cb;
        cr[x] = in[x].cr;
    }
}

template <class S>
KELVO_AVX2 void back_row_vector(const std::int16_t* values, const S* source, S* out, std::int32_t n,
                                const channel_scale& m, std::int32_t max_code)
{
    for (std::int32_t x = 0; x < n; ++x)
        out[x] = back_by_interval<S>(values[x], source[x], m, max_code);
}

// Adds a row of chroma values into the sums of the chroma samples that cover them.
template <int ShiftX>
KELVO_AVX2 void add_chroma_row(const std::int16_t* values, std::int32_t w, std::int32_t* sums)
{
    // Blocks that are whole have a fixed number of columns, which suits vector code; the pixels
    // left over are added one at a time. At width 7 with ShiftX 1, three blocks are whole and
    // pixel 6 goes into sum 3.
    const std::int32_t whole = w >> ShiftX;
    for (std::int32_t cx = 0; cx < whole; ++cx) {
        std::int32_t sum = 0;
        for (std::int32_t j = 0; j < (1 << ShiftX); ++j)
            sum += values[(cx << ShiftX) + j];
        sums[cx] += sum;
    }
    for (std::int32_t x = whole << ShiftX; x < w; ++x)
        sums[x >> ShiftX] += values[x];
}

// A row of subsampled chroma back from its sums over `rows` rows of pixels.
template <int ShiftX, class S>
KELVO_AVX2 void back_chroma_row_vector(const std::int32_t* sums, std::int32_t rows, std::int32_t w,
                                       std::int16_t* means, const S* source, S* out, const channel_scale& m,
                                       std::int32_t max_code)
{
    const std::int32_t whole = w >> ShiftX;
    // The chroma width rounded up, so a cut block still counts: width 7 with ShiftX 1 gives 4
    // samples, of which 3 are whole.
    const std::int32_t cw = ((w - 1) >> ShiftX) + 1;
    // Whole blocks all cover the same power of two of pixels; one cut by the right edge, fewer.
    const std::int32_t count = rows << ShiftX;
    // The shift divides exactly only while rows is a power of two, as 1 and 2 are.
    const int shift = std::countr_zero(static_cast<std::uint32_t>(count));
    const std::int32_t half = count >> 1;
    // A mean of 16-bit values stays within 16 bits, so the narrowing loses nothing.
    for (std::int32_t cx = 0; cx < whole; ++cx)
        means[cx] = static_cast<std::int16_t>((sums[cx] + half) >> shift);
    for (std::int32_t cx = whole; cx < cw; ++cx)
        means[cx] = static_cast<std::int16_t>(rounded_mean(sums[cx], (w - (cx << ShiftX)) * rows));
    back_row_vector<S>(means, source, out, cw, m, max_code);
}

// Does the work of rows_from_yc in one pass over the rows: luma is finished row by row, while
// subsampled chroma builds up in the sums until its block of rows ends. The band must start on a
// block boundary here too, because the row count of a block is taken from the block's first row.
template <class S, int ShiftX>
KELVO_AVX2 void rows_from_yc_avx2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    const plane_set<const S> s = planes_of<const S>(fmt, source);
    const plane_set<S> p = planes_of<S>(fmt, bytes);
    const std::int32_t w = fmt.width;
    const std::int32_t cw = fmt.chroma_width();
    const std::int32_t block_rows = 1 << fmt.chroma_shift_y;
    const bool full_chroma = fmt.has_chroma && ShiftX == 0 && block_rows == 1;
    const auto max_code = static_cast<std::int32_t>(t.max_code);
    // Allocated once per call and reused for each row; means serves cb and then cr, which is fine
    // because each is written out before the next one starts.
    std::vector<std::int16_t> ys(static_cast<std::size_t>(w)), cbs(ys.size()), crs(ys.size());
    std::vector<std::int32_t> sum_cb(static_cast<std::size_t>(cw)), sum_cr(sum_cb.size());
    std::vector<std::int16_t> means(sum_cb.size());
    for (std::int32_t row = y0; row < y1; ++row) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * w;
        deinterleave_row(in + (row - y0) * pitch, w, ys.data(), cbs.data(), crs.data());
        back_row_vector<S>(ys.data(), s.y + at, p.y + at, w, t.luma_scale, max_code);
        if (!fmt.has_chroma)
            continue;
        if (full_chroma) {
            back_row_vector<S>(cbs.data(), s.cb + at, p.cb + at, w, t.chroma_scale, max_code);
            back_row_vector<S>(crs.data(), s.cr + at, p.cr + at, w, t.chroma_scale, max_code);
            continue;
        }
        const std::int32_t crow = row >> fmt.chroma_shift_y;
        // The mask works because block_rows is a power of two. The sums must be cleared at each
        // block's first row, or the previous block would leak into this one.
        if ((row & (block_rows - 1)) == 0) {
            std::fill(sum_cb.begin(), sum_cb.end(), 0);
            std::fill(sum_cr.begin(), sum_cr.end(), 0);
        }
        add_chroma_row<ShiftX>(cbs.data(), w, sum_cb.data());
        add_chroma_row<ShiftX>(crs.data(), w, sum_cr.data());
        // The chroma row is complete after its last row of pixels, or the frame's last row.
        if ((row & (block_rows - 1)) == block_rows - 1 || row == y1 - 1) {
            // Counts the rows actually summed: 2 for a full block of 2, but 1 at row 4 of a frame
            // 5 rows high, where the block is cut.
            const std::int32_t rows = row - crow * block_rows + 1;
            const std::ptrdiff_t cat = static_cast<std::ptrdiff_t>(crow) * cw;
            back_chroma_row_vector<ShiftX, S>(sum_cb.data(), rows, w, means.data(), s.cb + cat, p.cb + cat,
                                              t.chroma_scale, max_code);
            back_chroma_row_vector<ShiftX, S>(sum_cr.data(), rows, w, means.data(), s.cr + cat, p.cr + cat,
                                              t.chroma_scale, max_code);
        }
    }
}

bool processor_has_avx2()
{
    // Asked once and kept, since the answer cannot change while the program runs.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
// Without the vector code this answer keeps code::avx2 from being chosen.
bool processor_has_avx2() { return false; }
#endif

} // namespace

// Offset and span of luma codes: the offset maps to 0, and offset plus span to 4096. Limited range
// scales the 8-bit figures by the depth: at 10 bits k is 4, giving 64 and 876.
channel_scale luma_scale(const format& fmt)
{
    if (fmt.full_range)
        return {0, static_cast<std::int32_t>(fmt.max_code())};
    const std::int32_t k = 1 << (fmt.depth - 8);
    return {16 * k, 219 * k};
}

// The offset is the neutral code, which maps to 0, so chroma values are signed around it. At 10
// bits limited range gives 512 and 896, full range 512 and 1023.
channel_scale chroma_scale(const format& fmt)
{
    if (fmt.full_range)
        return {1 << (fmt.depth - 1), static_cast<std::int32_t>(fmt.max_code())};
    const std::int32_t k = 1 << (fmt.depth - 8);
    return {128 * k, 224 * k};
}

// The tables are computed from the two scales, so the scales must be initialised before them; the
// order of the members in the class decides that. Afterwards the conversions only read this state.
yc_converter::yc_converter(const format& fmt)
    : fmt_(fmt), luma_(luma_scale(fmt)), chroma_(chroma_scale(fmt)),
      luma_table_(forward_table(fmt, luma_)), chroma_table_(forward_table(fmt, chroma_))
{
}

bool yc_converter::available(code c)
{
    switch (c) {
    case code::best:
    case code::portable: return true;
    case code::sse2: return false;
    case code::avx2: return processor_has_avx2();
    }
    // Reached only for a value that is none of the enumerators.
    return false;
}

namespace {

// Resolves best to the fastest code that is available. A specific request that cannot run throws
// instead of falling back, so a caller comparing code paths knows which one ran.
yc_converter::code chosen(yc_converter::code c)
{
    using code = yc_converter::code;
    if (c == code::best)
        return yc_converter::available(code::avx2) ? code::avx2
               : yc_converter::available(code::sse2) ? code::sse2 : code::portable;
    if (!yc_converter::available(c))
        throw std::invalid_argument("the conversion's vector code asked for does not run here");
    return c;
}

// The loops index by the format alone and never look at the frame's size, so a frame of another
// size would be read out of bounds.
void check_frame(const format& fmt, const frame& f)
{
    if (f.size() != fmt.frame_bytes())
        throw error("frame of " + std::to_string(f.size()) + " bytes where the format has " +
                    std::to_string(fmt.frame_bytes()));
}

// An empty range, with y0 equal to y1, is accepted and converts nothing.
void check_rows(const format& fmt, std::int32_t y0, std::int32_t y1)
{
    if (y0 < 0 || y1 < y0 || y1 > fmt.height)
        throw std::invalid_argument("rows " + std::to_string(y0) + ".." + std::to_string(y1) + " of a frame " +
                                    std::to_string(fmt.height) + " rows high");
}

} // namespace

void yc_converter::to_yc_rows(const frame& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                              std::ptrdiff_t pitch, code c) const
{
    check_frame(fmt_, in);
    check_rows(fmt_, y0, y1);
    // The result is dropped because the way in has one implementation; the call still refuses a
    // code that cannot run.
    chosen(c);
    const tables t{luma_table_.data(), chroma_table_.data(), luma_, chroma_, fmt_.max_code()};
    for_format(fmt_, [&](auto sample, auto shift) {
        rows_to_yc<decltype(sample), decltype(shift)::value>(fmt_, t, in.data(), y0, y1, out, pitch);
    });
}

// Gives the output its size, its frame parameters and its alpha plane, which the pixels do not
// carry. Luma and chroma are left for from_yc_rows to fill.
void yc_converter::prepare_back(const frame& source, frame& out) const
{
    check_frame(fmt_, source);
    // Converting a frame in place is allowed: it already has the right shape and alpha.
    if (&out == &source)
        return;
    const std::size_t bytes = fmt_.frame_bytes();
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
    // A chroma sample is the mean of its whole block, so a band that ended inside one would
    // average too few rows. With blocks of 2 and height 5, bands 0..2 and 2..5 pass, while 0..3 is
    // refused.
    const std::int32_t block = fmt_.has_chroma ? std::int32_t{1} << fmt_.chroma_shift_y : 1;
    if (y0 % block != 0 || (y1 % block != 0 && y1 != fmt_.height))
        throw std::invalid_argument("rows " + std::to_string(y0) + ".." + std::to_string(y1) +
                                    " cut a chroma row of " + std::to_string(block) + " rows");
    // Evaluated even where no vector code is compiled in, so that an unavailable choice still
    // throws.
    [[maybe_unused]] const code way = chosen(c);
    const tables t{luma_table_.data(), chroma_table_.data(), luma_, chroma_, fmt_.max_code()};
#if KELVO_VECTOR_BACK
    if (way == code::avx2) {
        for_format(fmt_, [&](auto sample, auto shift) {
            rows_from_yc_avx2<decltype(sample), decltype(shift)::value>(fmt_, t, in, pitch, source.data(),
                                                                        out.data(), y0, y1);
        });
        return;
    }
#endif
    for_format(fmt_, [&](auto sample, auto shift) {
        rows_from_yc<decltype(sample), decltype(shift)::value>(fmt_, t, in, pitch, source.data(), out.data(), y0,
                                                               y1);
    });
}

void yc_converter::to_yc(const frame& in, PIXEL_YC* out, std::ptrdiff_t pitch, code c) const
{
    to_yc_rows(in, 0, fmt_.height, out, pitch, c);
}

// A whole frame is a single band that ends at the frame's height, so the block rule holds for odd
// heights too.
void yc_converter::from_yc(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out, code c) const
{
    prepare_back(source, out);
    from_yc_rows(in, pitch, source, out, 0, fmt_.height, c);
}

} // namespace kelvo::y4m
