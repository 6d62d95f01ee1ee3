#include "kelvo/pipeline/noise_estimate_x86.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>

namespace kelvo::cli {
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

} // namespace

// The sums of one block 16 pixels wide with AVX2: the differences of each row's 48 samples as
// six vectors of eight 32-bit lanes, in the samples' order, so that vector v's lane l holds
// component (8 v + l) mod 3, the same for v and v + 3: those two share accumulators. Squares are
// exact in 64 bits (pmuldq of the even and of the odd lanes); each 32-bit sum adds at most 2 bh
// differences below 2^16.
__attribute__((target("avx2"), force_align_arg_pointer)) void
block_sums_avx2(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, std::int32_t bh, std::int64_t (&s)[3],
                std::uint64_t (&q)[3])
{
    const __m256i zero = _mm256_setzero_si256();
    difference_sums acc[3] = {{zero, zero, zero}, {zero, zero, zero}, {zero, zero, zero}};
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
    }
    for (int j = 0; j < 3; ++j)
        s[j] = 0, q[j] = 0;
    for (int k = 0; k < 3; ++k) {
        alignas(32) std::int32_t sl[8];
        alignas(32) std::int64_t el[4], ol[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sl), acc[k].sum);
        _mm256_store_si256(reinterpret_cast<__m256i*>(el), acc[k].even);
        _mm256_store_si256(reinterpret_cast<__m256i*>(ol), acc[k].odd);
        for (int l = 0; l < 8; ++l) {
            const int j = (8 * k + l) % 3;
            s[j] += sl[l];
            q[j] += std::uint64_t(l % 2 == 0 ? el[l / 2] : ol[l / 2]);
        }
    }
}

} // namespace kelvo::cli

#else
namespace kelvo::cli {
void block_sums_avx2(const PIXEL_YC*, const PIXEL_YC*, std::int32_t, std::int32_t, std::int64_t (&)[3],
                     std::uint64_t (&)[3])
{
}
} // namespace kelvo::cli
#endif
