// The conversion's SSE2 code (eight samples a step): the primitives under which
// yc_conversion_x86.inc's row loops are compiled. Every function carries its instruction set as a target attribute, so the rest of
// the program stays at the baseline and runs on any processor; the entry points realign the stack,
// which a 32-bit Windows caller leaves at 4 bytes, and everything they call is inlined into them.
#include "kelvo/streams/y4m/yc_conversion_x86.h"

namespace kelvo::streams::y4m::rows {

#if KELVO_X86_VECTORS

namespace sse2 {
#define KELVO_VEC __attribute__((always_inline, target("sse2"))) inline
#define KELVO_VEC_ENTRY __attribute__((noinline, target("sse2"), force_align_arg_pointer))

using vec = __m128i;
constexpr std::int32_t lanes = 8;

KELVO_VEC vec zero() { return _mm_setzero_si128(); }
KELVO_VEC vec set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
KELVO_VEC vec set32(int v) { return _mm_set1_epi32(v); }
KELVO_VEC vec pair_of(const byte_line& b)
{
    return set32(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(b.high)) << 16 |
                                  static_cast<std::uint16_t>(b.low)));
}
KELVO_VEC vec load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
KELVO_VEC void store(void* p, vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
KELVO_VEC vec add32(vec a, vec b) { return _mm_add_epi32(a, b); }
KELVO_VEC vec sub32(vec a, vec b) { return _mm_sub_epi32(a, b); }
KELVO_VEC vec sub16(vec a, vec b) { return _mm_sub_epi16(a, b); }
KELVO_VEC vec add16(vec a, vec b) { return _mm_add_epi16(a, b); }
KELVO_VEC vec cmpeq16(vec a, vec b) { return _mm_cmpeq_epi16(a, b); }
KELVO_VEC vec select(vec mask, vec a, vec b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
KELVO_VEC vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
KELVO_VEC vec andnot_(vec a, vec b) { return _mm_andnot_si128(a, b); } // ~a & b
KELVO_VEC vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
template <int N> KELVO_VEC vec slli32(vec a) { return _mm_slli_epi32(a, N); }
template <int N> KELVO_VEC vec srai32(vec a) { return _mm_srai_epi32(a, N); }
KELVO_VEC vec sra32(vec a, int n) { return _mm_sra_epi32(a, _mm_cvtsi32_si128(n)); }
KELVO_VEC vec cmpgt32(vec a, vec b) { return _mm_cmpgt_epi32(a, b); }
KELVO_VEC vec madd(vec a, vec b) { return _mm_madd_epi16(a, b); }
KELVO_VEC vec unpacklo16(vec a, vec b) { return _mm_unpacklo_epi16(a, b); }
KELVO_VEC vec unpackhi16(vec a, vec b) { return _mm_unpackhi_epi16(a, b); }
KELVO_VEC vec min16(vec a, vec b) { return _mm_min_epi16(a, b); }
KELVO_VEC vec max16(vec a, vec b) { return _mm_max_epi16(a, b); }
KELVO_VEC vec min_u16(vec a, vec b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
// Halves from unpacklo16 / unpackhi16 back into one vector, saturated to 16 bits.
KELVO_VEC vec packs32(vec lo, vec hi) { return _mm_packs_epi32(lo, hi); }
// Two vectors of consecutive 32-bit values into one of 16-bit values, in order.
KELVO_VEC vec packs32_in_order(vec a, vec b) { return _mm_packs_epi32(a, b); }
// As packs32, saturated to 0..65535 instead (SSE2 has no unsigned pack of 32-bit values).
KELVO_VEC vec pack_u16(vec lo, vec hi)
{
    const vec half = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, half), _mm_sub_epi32(hi, half)), _mm_set1_epi16(-32768));
}

// forward_line's constants in every lane, set once per call.
struct line_vecs {
    bool single;
    __m128 shift, scale;
    __m128d a, b;
    vec bias;
    vec pair, add; // byte_line: low and high in each 32-bit lane, add
};

KELVO_VEC line_vecs vecs_of(const forward_line& f, const byte_line& b)
{
    return {f.single, _mm_set1_ps(f.shift), _mm_set1_ps(f.scale), _mm_set1_pd(f.a), _mm_set1_pd(f.b), set16(f.bias),
            pair_of(b), set32(b.add)};
}

// Single: f.single, known where the loops are compiled.
template <bool Single>
KELVO_VEC vec line(vec x, const line_vecs& f)
{
    if (Single)
        return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(x), f.shift), f.scale));
    const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(x), f.a), f.b));
    const __m128i hi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), f.a), f.b));
    return _mm_unpacklo_epi64(lo, hi);
}

KELVO_VEC vec load_samples(const std::uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
KELVO_VEC vec load_samples(const std::uint16_t* p) { return load(p); }
KELVO_VEC void store_samples(std::uint8_t* p, vec v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}
KELVO_VEC void store_samples(std::uint16_t* p, vec v) { store(p, v); }

// Each of lanes >> ShiftX values repeated 2^ShiftX times.
template <int ShiftX>
KELVO_VEC vec expand(const std::int16_t* p)
{
    if constexpr (ShiftX == 0) {
        return load(p);
    } else if constexpr (ShiftX == 1) {
        const vec v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_unpacklo_epi16(v, v);
    } else {
        std::int32_t two;
        std::memcpy(&two, p, sizeof two);
        const vec v = _mm_cvtsi32_si128(two);
        const vec pairs = _mm_unpacklo_epi16(v, v);
        return _mm_unpacklo_epi32(pairs, pairs);
    }
}

// Adds the sums of each 2^ShiftX neighbouring values into lanes >> ShiftX sums.
template <int ShiftX>
KELVO_VEC void add_sums(std::int32_t* sums, vec values)
{
    const vec pairs = _mm_madd_epi16(values, _mm_set1_epi16(1));
    if constexpr (ShiftX == 1) {
        store(sums, _mm_add_epi32(load(sums), pairs));
    } else {
        const vec quads = _mm_shuffle_epi32(_mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32)), 0x08);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(sums),
                         _mm_add_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums)), quads));
    }
}

// Eight pixels, each read as 8 bytes: the pixel and the next one's y.
KELVO_VEC vec two_pixels(const PIXEL_YC* p)
{
    const __m128 first = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm_castps_si128(_mm_loadh_pi(first, reinterpret_cast<const __m64*>(p + 1)));
}

KELVO_VEC void load_pixels(const PIXEL_YC* p, vec& y, vec& cb, vec& cr)
{
    const vec p01 = two_pixels(p), p23 = two_pixels(p + 2), p45 = two_pixels(p + 4), p67 = two_pixels(p + 6);
    const vec a = _mm_unpacklo_epi16(p01, p23), b = _mm_unpackhi_epi16(p01, p23); // y0 y2 cb0 cb2 .., y1 y3 ..
    const vec c = _mm_unpacklo_epi16(p45, p67), d = _mm_unpackhi_epi16(p45, p67);
    const vec e = _mm_unpacklo_epi16(a, b), f = _mm_unpackhi_epi16(a, b); // y0..y3 cb0..cb3, cr0..cr3
    const vec g = _mm_unpacklo_epi16(c, d), h = _mm_unpackhi_epi16(c, d);
    y = _mm_unpacklo_epi64(e, g);
    cb = _mm_unpackhi_epi64(e, g);
    cr = _mm_unpacklo_epi64(f, h);
}

// Two pixels, each written as 8 bytes: the pixel and two zero bytes the next store overwrites.
KELVO_VEC void store_two(PIXEL_YC* p, vec pixels)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), pixels);
    // movhps: an 8-byte store with no alignment, which _mm_storeh_pd's double* would claim
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + 1), _mm_castsi128_ps(pixels));
}

// Eight pixels, written out pair by pair (GCC keeps a loop over an array of them, through memory).
KELVO_VEC void store_pixels(PIXEL_YC* p, vec y, vec cb, vec cr)
{
    const vec a_lo = _mm_unpacklo_epi16(y, cb), a_hi = _mm_unpackhi_epi16(y, cb);
    const vec b_lo = _mm_unpacklo_epi16(cr, _mm_setzero_si128()), b_hi = _mm_unpackhi_epi16(cr, _mm_setzero_si128());
    store_two(p, _mm_unpacklo_epi32(a_lo, b_lo));
    store_two(p + 2, _mm_unpackhi_epi32(a_lo, b_lo));
    store_two(p + 4, _mm_unpacklo_epi32(a_hi, b_hi));
    store_two(p + 6, _mm_unpackhi_epi32(a_hi, b_hi));
}

KELVO_VEC void store_pixels_halved(PIXEL_YC* p, vec y, const std::int16_t* cbs, const std::int16_t* crs)
{
    store_pixels(p, y, expand<1>(cbs), expand<1>(crs));
}

// Pixel loads and stores reach a few bytes into the pixel after a group of eight.
constexpr std::int32_t group_reach = lanes + 1;

// round_half_up(v * span / 4096) for spans up to short_span_max, with factor_of(span): the high
// half of v * 16 span, plus one where the low half is 32768 or more.
constexpr std::int32_t short_span_max = 2047;
KELVO_VEC vec factor_of(std::int32_t span) { return set16(16 * span); }
KELVO_VEC vec scale_back(vec v, vec factor)
{
    return _mm_add_epi16(_mm_mulhi_epi16(v, factor), _mm_srli_epi16(_mm_mullo_epi16(v, factor), 15));
}
KELVO_VEC vec adds16(vec a, vec b) { return _mm_adds_epi16(a, b); }

#include "kelvo/streams/y4m/yc_conversion_x86.inc"
#undef KELVO_VEC
#undef KELVO_VEC_ENTRY
} // namespace sse2

void to_yc_sse2(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch)
{
    sse2::to_yc(fmt, t, bytes, y0, y1, out, pitch);
}

void from_yc_sse2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    sse2::from_yc(fmt, t, in, pitch, source, bytes, y0, y1);
}

#endif

} // namespace kelvo::streams::y4m::rows
