#include "kelvo/pipeline/noise_estimate_x86.h"

#if KELVO_X86_VECTORS
#include <immintrin.h>

namespace kelvo::pipeline {
namespace {

// The running sums of one accumulator: the differences and their squares (even and odd lanes).
struct difference_sums {
    __m256i sum, even, odd;
};

// Eight differences hb - ha, widened to 32 bits, into `to`.
__attribute__((always_inline, target("avx2"))) inline void add_differences(difference_sums& to, __m128i ha,
                                                                             __m128i hb)
{
    const __m256i d = _mm256_sub_epi32(_mm256_cvtepi16_epi32(hb), _mm256_cvtepi16_epi32(ha));
    const __m256i d_odd = _mm256_srli_epi64(d, 32);
    to.sum = _mm256_add_epi32(to.sum, d);
    to.even = _mm256_add_epi64(to.even, _mm256_mul_epi32(d, d));
    to.odd = _mm256_add_epi64(to.odd, _mm256_mul_epi32(d_odd, d_odd));
}

// Per 16-bit lane of the samples 16 v .. 16 v + 15 of a row (lane l holds component (16 v + l)
// mod 3), the bounds beyond which a sample lies at an end of the range: below `low`, above `high`.
template <int v>
__attribute__((always_inline, target("avx2"))) inline __m256i end_bound(std::int16_t luma, std::int16_t chroma)
{
    alignas(32) std::int16_t lanes[16];
    for (int l = 0; l < 16; ++l)
        lanes[l] = (16 * v + l) % 3 == 0 ? luma : chroma;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

// One more in each lane of `count` whose sample of `x` lies at an end.
__attribute__((always_inline, target("avx2"))) inline __m256i count_ends(__m256i count, __m256i x, __m256i low,
                                                                          __m256i high)
{
    const __m256i at_end = _mm256_or_si256(_mm256_cmpgt_epi16(low, x), _mm256_cmpgt_epi16(x, high));
    return _mm256_sub_epi16(count, at_end); // a lane at an end holds -1
}

} // namespace

// The totals of one block 16 pixels wide with AVX2: the differences of each row's 48 samples as
// six vectors of eight 32-bit lanes, in the samples' order, so that vector v's lane l holds
// component (8 v + l) mod 3, the same for v and v + 3: those two share accumulators. Squares are
// exact in 64 bits (pmuldq of the even and of the odd lanes); each 32-bit sum adds at most 2 bh
// differences below 2^16. The samples at an end are counted in 16-bit lanes of the rows as loaded,
// at most bh in each.
__attribute__((target("avx2"), force_align_arg_pointer)) void
block_sums_avx2(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, std::int32_t bh, block_totals& t)
{
    const __m256i zero = _mm256_setzero_si256();
    difference_sums acc[3] = {{zero, zero, zero}, {zero, zero, zero}, {zero, zero, zero}};
    // Luma at most 0 or at least 4096, chroma at most -2048 or at least 2048.
    const __m256i low[3] = {end_bound<0>(1, -2047), end_bound<1>(1, -2047), end_bound<2>(1, -2047)};
    const __m256i high[3] = {end_bound<0>(4095, 2047), end_bound<1>(4095, 2047), end_bound<2>(4095, 2047)};
    __m256i ends_a[3] = {zero, zero, zero}, ends_b[3] = {zero, zero, zero};
    for (std::int32_t y = 0; y < bh; ++y) {
        const auto* pa = reinterpret_cast<const __m256i*>(a + std::size_t(y) * std::size_t(w));
        const auto* pb = reinterpret_cast<const __m256i*>(b + std::size_t(y) * std::size_t(w));
        const __m256i a0 = _mm256_loadu_si256(pa), a1 = _mm256_loadu_si256(pa + 1), a2 = _mm256_loadu_si256(pa + 2);
        const __m256i b0 = _mm256_loadu_si256(pb), b1 = _mm256_loadu_si256(pb + 1), b2 = _mm256_loadu_si256(pb + 2);
        // Vector v (the 128-bit halves in order) into accumulator v mod 3; every index a constant,
        // so the accumulators stay in registers.
        add_differences(acc[0], _mm256_castsi256_si128(a0), _mm256_castsi256_si128(b0));
        add_differences(acc[1], _mm256_extracti128_si256(a0, 1), _mm256_extracti128_si256(b0, 1));
        add_differences(acc[2], _mm256_castsi256_si128(a1), _mm256_castsi256_si128(b1));
        add_differences(acc[0], _mm256_extracti128_si256(a1, 1), _mm256_extracti128_si256(b1, 1));
        add_differences(acc[1], _mm256_castsi256_si128(a2), _mm256_castsi256_si128(b2));
        add_differences(acc[2], _mm256_extracti128_si256(a2, 1), _mm256_extracti128_si256(b2, 1));
        ends_a[0] = count_ends(ends_a[0], a0, low[0], high[0]);
        ends_a[1] = count_ends(ends_a[1], a1, low[1], high[1]);
        ends_a[2] = count_ends(ends_a[2], a2, low[2], high[2]);
        ends_b[0] = count_ends(ends_b[0], b0, low[0], high[0]);
        ends_b[1] = count_ends(ends_b[1], b1, low[1], high[1]);
        ends_b[2] = count_ends(ends_b[2], b2, low[2], high[2]);
    }
    for (int j = 0; j < 3; ++j)
        t.sum[j] = 0, t.squares[j] = 0, t.ends[0][j] = 0, t.ends[1][j] = 0;
    for (int k = 0; k < 3; ++k) {
        alignas(32) std::int32_t sl[8];
        alignas(32) std::int64_t el[4], ol[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sl), acc[k].sum);
        _mm256_store_si256(reinterpret_cast<__m256i*>(el), acc[k].even);
        _mm256_store_si256(reinterpret_cast<__m256i*>(ol), acc[k].odd);
        for (int l = 0; l < 8; ++l) {
            const int j = (8 * k + l) % 3;
            t.sum[j] += sl[l];
            t.squares[j] += std::uint64_t(l % 2 == 0 ? el[l / 2] : ol[l / 2]);
        }
        alignas(32) std::int16_t ca[16], cb[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ca), ends_a[k]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(cb), ends_b[k]);
        for (int l = 0; l < 16; ++l) {
            const int j = (16 * k + l) % 3;
            t.ends[0][j] += static_cast<std::uint16_t>(ca[l]);
            t.ends[1][j] += static_cast<std::uint16_t>(cb[l]);
        }
    }
}

} // namespace kelvo::pipeline

#endif
