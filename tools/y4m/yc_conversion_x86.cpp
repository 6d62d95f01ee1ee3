// The conversion's vector code: SSE2 (eight samples a step) and AVX2 (sixteen), each a set of
// primitives under which yc_conversion_x86.inc's row loops are compiled. Every function carries its
// instruction set as a target attribute, so the rest of the program stays at the baseline and runs
// on any processor; the entry points realign the stack, which a 32-bit Windows caller leaves at 4
// bytes, and everything they call is inlined into them.
//
// The forward step computes round_half_up((code - offset) * 4096 / span) in floating point, where
// a lookup cannot be vectorised (forward_line says when single precision is exact).
#include "tools/y4m/yc_conversion_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define KELVO_X86_VECTORS 1
#endif

namespace kelvo::y4m::rows {

#if KELVO_X86_VECTORS
namespace {

// The forward value as floor(n / divisor) - bias with n = mult * code + k, the fraction
// (8192 (code - offset) + span) / (2 span) reduced by the power of two that divides 8192 and span,
// and a bias that keeps n positive, so that truncation is the floor. (n + 1/2) / divisor lies at
// least 1 / (2 divisor) from an integer: in single precision (eight lanes where double precision has
// four) n + 1/2 is exact below 2^23 and the two roundings of the multiply by the reciprocal err by
// at most q 2^-23, which decides where that is below the distance (studio range at every depth,
// full range at 8 bits); elsewhere double precision, which errs by far less.
struct forward_line {
    bool single;
    std::int32_t bias;
    float mult, k, reciprocal; // q = (mult * code + k) * reciprocal
    double a, b;               // q = code * a + b

    static forward_line of(const channel_scale& m, std::uint32_t max_code)
    {
        const std::int64_t g = std::int64_t{1} << std::min(std::countr_zero(static_cast<std::uint32_t>(m.span)), 13);
        const std::int64_t mult = 8192 / g, base = m.span / g, divisor = 2 * m.span / g;
        const std::int64_t bias = mult * m.offset / divisor + 1;
        const std::int64_t k = base + divisor * bias - mult * m.offset; // n = mult * code + k >= 1
        const double n_max = static_cast<double>(mult) * max_code + static_cast<double>(k) + 0.5;
        const double q_max = n_max / static_cast<double>(divisor);
        const bool single = n_max < 8388608.0 && q_max * (1.0 / 8388608.0) * 1.01 < 0.5 / static_cast<double>(divisor);
        return {single, static_cast<std::int32_t>(bias), static_cast<float>(mult), static_cast<float>(k) + 0.5f,
                1.0f / static_cast<float>(divisor), static_cast<double>(mult) / static_cast<double>(divisor),
                (static_cast<double>(k) + 0.5) / static_cast<double>(divisor)};
    }
};

} // namespace

namespace sse2 {
#define KELVO_VEC __attribute__((always_inline, target("sse2"))) inline
#define KELVO_VEC_ENTRY __attribute__((noinline, target("sse2"), force_align_arg_pointer))

using vec = __m128i;
constexpr std::int32_t lanes = 8;

KELVO_VEC vec zero() { return _mm_setzero_si128(); }
KELVO_VEC vec set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
KELVO_VEC vec set32(int v) { return _mm_set1_epi32(v); }
KELVO_VEC vec load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
KELVO_VEC void store(void* p, vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
KELVO_VEC vec add32(vec a, vec b) { return _mm_add_epi32(a, b); }
KELVO_VEC vec sub32(vec a, vec b) { return _mm_sub_epi32(a, b); }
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

KELVO_VEC vec line(vec x, const forward_line& f)
{
    if (f.single)
        return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(f.mult)),
                                                      _mm_set1_ps(f.k)),
                                           _mm_set1_ps(f.reciprocal)));
    const __m128d va = _mm_set1_pd(f.a), vb = _mm_set1_pd(f.b);
    const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(x), va), vb));
    const __m128i hi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), va), vb));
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

// Eight pixels, each written as 8 bytes: the pixel and two zero bytes the next store overwrites.
KELVO_VEC void store_pixels(PIXEL_YC* p, vec y, vec cb, vec cr)
{
    const vec a_lo = _mm_unpacklo_epi16(y, cb), a_hi = _mm_unpackhi_epi16(y, cb);
    const vec b_lo = _mm_unpacklo_epi16(cr, _mm_setzero_si128()), b_hi = _mm_unpackhi_epi16(cr, _mm_setzero_si128());
    const vec pixels[4] = {_mm_unpacklo_epi32(a_lo, b_lo), _mm_unpackhi_epi32(a_lo, b_lo),
                           _mm_unpacklo_epi32(a_hi, b_hi), _mm_unpackhi_epi32(a_hi, b_hi)};
    for (int i = 0; i < 4; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * i), pixels[i]);
        // movhps: an 8-byte store with no alignment, which _mm_storeh_pd's double* would claim
        _mm_storeh_pi(reinterpret_cast<__m64*>(p + 2 * i + 1), _mm_castsi128_ps(pixels[i]));
    }
}

#include "tools/y4m/yc_conversion_x86.inc"
#undef KELVO_VEC
#undef KELVO_VEC_ENTRY
} // namespace sse2

namespace avx2 {
#define KELVO_VEC __attribute__((always_inline, target("avx2"))) inline
#define KELVO_VEC_ENTRY __attribute__((noinline, target("avx2"), force_align_arg_pointer))

using vec = __m256i;
constexpr std::int32_t lanes = 16;

KELVO_VEC vec zero() { return _mm256_setzero_si256(); }
KELVO_VEC vec set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
KELVO_VEC vec set32(int v) { return _mm256_set1_epi32(v); }
KELVO_VEC vec load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
KELVO_VEC void store(void* p, vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
KELVO_VEC vec add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
KELVO_VEC vec sub32(vec a, vec b) { return _mm256_sub_epi32(a, b); }
KELVO_VEC vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
KELVO_VEC vec andnot_(vec a, vec b) { return _mm256_andnot_si256(a, b); }
KELVO_VEC vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
template <int N> KELVO_VEC vec slli32(vec a) { return _mm256_slli_epi32(a, N); }
template <int N> KELVO_VEC vec srai32(vec a) { return _mm256_srai_epi32(a, N); }
KELVO_VEC vec sra32(vec a, int n) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(n)); }
KELVO_VEC vec cmpgt32(vec a, vec b) { return _mm256_cmpgt_epi32(a, b); }
KELVO_VEC vec madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
// Unpacks and packs work within each 128-bit half, so a pack undoes an unpack's order.
KELVO_VEC vec unpacklo16(vec a, vec b) { return _mm256_unpacklo_epi16(a, b); }
KELVO_VEC vec unpackhi16(vec a, vec b) { return _mm256_unpackhi_epi16(a, b); }
KELVO_VEC vec min16(vec a, vec b) { return _mm256_min_epi16(a, b); }
KELVO_VEC vec max16(vec a, vec b) { return _mm256_max_epi16(a, b); }
KELVO_VEC vec min_u16(vec a, vec b) { return _mm256_min_epu16(a, b); }
KELVO_VEC vec packs32(vec lo, vec hi) { return _mm256_packs_epi32(lo, hi); }
KELVO_VEC vec packs32_in_order(vec a, vec b) { return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8); }
KELVO_VEC vec pack_u16(vec lo, vec hi) { return _mm256_packus_epi32(lo, hi); }

KELVO_VEC vec line(vec x, const forward_line& f)
{
    if (f.single)
        return _mm256_cvttps_epi32(_mm256_mul_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(x), _mm256_set1_ps(f.mult)), _mm256_set1_ps(f.k)),
            _mm256_set1_ps(f.reciprocal)));
    const __m256d va = _mm256_set1_pd(f.a), vb = _mm256_set1_pd(f.b);
    const __m128i lo = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)), va), vb));
    const __m128i hi = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)), va), vb));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

KELVO_VEC vec load_samples(const std::uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
KELVO_VEC vec load_samples(const std::uint16_t* p) { return load(p); }
KELVO_VEC void store_samples(std::uint8_t* p, vec v)
{
    const vec bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
}
KELVO_VEC void store_samples(std::uint16_t* p, vec v) { store(p, v); }

template <int ShiftX>
KELVO_VEC vec expand(const std::int16_t* p)
{
    if constexpr (ShiftX == 0) {
        return load(p);
    } else if constexpr (ShiftX == 1) {
        const vec v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    } else {
        const vec v = _mm256_cvtepu16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const vec pairs = _mm256_or_si256(v, _mm256_slli_epi64(v, 16));
        return _mm256_or_si256(pairs, _mm256_slli_epi64(pairs, 32));
    }
}

template <int ShiftX>
KELVO_VEC void add_sums(std::int32_t* sums, vec values)
{
    const vec pairs = _mm256_madd_epi16(values, _mm256_set1_epi16(1));
    if constexpr (ShiftX == 1) {
        store(sums, _mm256_add_epi32(load(sums), pairs));
    } else {
        const vec even = _mm256_add_epi32(pairs, _mm256_srli_epi64(pairs, 32));
        const __m128i quads = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(even, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        auto* at = reinterpret_cast<__m128i*>(sums);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), quads));
    }
}

// Two pixels per 128-bit half, each pair read as 16 bytes (4 bytes of the next pixel), grouped by
// component: y y cb cb cr cr, then junk.
KELVO_VEC vec pairs_of(const PIXEL_YC* first, const PIXEL_YC* second)
{
    const vec both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    const vec group = _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1,
                                       0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(both, group);
}

KELVO_VEC void load_pixels(const PIXEL_YC* p, vec& y, vec& cb, vec& cr)
{
    // Halves: pixels 0..7 and 8..15.
    const vec r0 = pairs_of(p, p + 8), r1 = pairs_of(p + 2, p + 10);
    const vec r2 = pairs_of(p + 4, p + 12), r3 = pairs_of(p + 6, p + 14);
    const vec a = _mm256_unpacklo_epi32(r0, r1), b = _mm256_unpackhi_epi32(r0, r1); // y0..3 cb0..3, cr0..3
    const vec c = _mm256_unpacklo_epi32(r2, r3), d = _mm256_unpackhi_epi32(r2, r3);
    y = _mm256_unpacklo_epi64(a, c);
    cb = _mm256_unpackhi_epi64(a, c);
    cr = _mm256_unpacklo_epi64(b, d);
}

// Sixteen pixels, two at a time as 16 bytes: the pair and four zero bytes the next store overwrites.
KELVO_VEC void store_pixels(PIXEL_YC* p, vec y, vec cb, vec cr)
{
    const vec a_lo = _mm256_unpacklo_epi16(y, cb), a_hi = _mm256_unpackhi_epi16(y, cb);
    const vec b_lo = _mm256_unpacklo_epi16(cr, _mm256_setzero_si256());
    const vec b_hi = _mm256_unpackhi_epi16(cr, _mm256_setzero_si256());
    const vec pack = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1,
                                      0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    // Pixels 0,1 | 8,9; 2,3 | 10,11; 4,5 | 12,13; 6,7 | 14,15.
    const vec pairs[4] = {_mm256_shuffle_epi8(_mm256_unpacklo_epi32(a_lo, b_lo), pack),
                          _mm256_shuffle_epi8(_mm256_unpackhi_epi32(a_lo, b_lo), pack),
                          _mm256_shuffle_epi8(_mm256_unpacklo_epi32(a_hi, b_hi), pack),
                          _mm256_shuffle_epi8(_mm256_unpackhi_epi32(a_hi, b_hi), pack)};
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i), _mm256_castsi256_si128(pairs[i]));
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8 + 2 * i), _mm256_extracti128_si256(pairs[i], 1));
}

#include "tools/y4m/yc_conversion_x86.inc"
#undef KELVO_VEC
#undef KELVO_VEC_ENTRY
} // namespace avx2

bool processor_has_sse2()
{
#if defined(__x86_64__)
    return true;
#else
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    }();
    return has;
#endif
}

bool processor_has_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void to_yc_sse2(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch)
{
    sse2::to_yc(fmt, t, bytes, y0, y1, out, pitch);
}

void to_yc_avx2(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch)
{
    avx2::to_yc(fmt, t, bytes, y0, y1, out, pitch);
}

void from_yc_sse2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    sse2::from_yc(fmt, t, in, pitch, source, bytes, y0, y1);
}

void from_yc_avx2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    avx2::from_yc(fmt, t, in, pitch, source, bytes, y0, y1);
}

#else
// No vector code for this compiler or processor: never called, since nothing reports it available.
bool processor_has_sse2() { return false; }
bool processor_has_avx2() { return false; }
void to_yc_sse2(const format&, const tables&, const unsigned char*, std::int32_t, std::int32_t, PIXEL_YC*,
                std::ptrdiff_t) {}
void to_yc_avx2(const format&, const tables&, const unsigned char*, std::int32_t, std::int32_t, PIXEL_YC*,
                std::ptrdiff_t) {}
void from_yc_sse2(const format&, const tables&, const PIXEL_YC*, std::ptrdiff_t, const unsigned char*,
                  unsigned char*, std::int32_t, std::int32_t) {}
void from_yc_avx2(const format&, const tables&, const PIXEL_YC*, std::ptrdiff_t, const unsigned char*,
                  unsigned char*, std::int32_t, std::int32_t) {}
#endif

} // namespace kelvo::y4m::rows
