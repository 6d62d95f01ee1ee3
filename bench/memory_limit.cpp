/*
 * Folds the same byte range of several buffers by XOR and streams the result out, giving identical
 * bytes on either path. read_window picks the AVX or the SSE loop from a processor check made
 * once. Each loop finishes one step across all slots before moving to the next offset.
 */
#include "bench/memory_limit.h"

#include <immintrin.h>

namespace kelvo::bench {
namespace {

// The target attribute enables AVX for this function alone, so it may run only after
// limit_has_wide_loads() returns true.
__attribute__((target("avx"))) void read_window_avx(const char* const* slots, int count, std::size_t bytes, char* dest)
{
    for (std::size_t off = 0; off < bytes; off += limit_step_bytes) {
        __m256 a = _mm256_setzero_ps(), b = a, c = a;
        for (int i = 0; i < count; ++i) {
            const char* p = slots[i] + off;
            // Float forms, because 256-bit integer XOR needs AVX2; the operation is bitwise, so no
            // value changes.
            a = _mm256_xor_ps(a, _mm256_loadu_ps(reinterpret_cast<const float*>(p)));
            b = _mm256_xor_ps(b, _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32)));
            c = _mm256_xor_ps(c, _mm256_loadu_ps(reinterpret_cast<const float*>(p + 64)));
        }
        float* d = reinterpret_cast<float*>(dest + off);
        // Faults unless 32-byte aligned; steps of 96 keep an aligned dest aligned.
        _mm256_stream_ps(d, a);
        _mm256_stream_ps(d + 8, b);
        _mm256_stream_ps(d + 16, c);
    }
    _mm_sfence();
    // Clears the upper register halves, sparing later SSE code a transition penalty.
    _mm256_zeroupper();
}

void read_window_sse(const char* const* slots, int count, std::size_t bytes, char* dest)
{
    for (std::size_t off = 0; off < bytes; off += limit_step_bytes) {
        // 96 / 16 = 6 registers, covering the same step as three 32-byte ones.
        __m128 v[limit_step_bytes / 16];
        for (__m128& x : v)
            x = _mm_setzero_ps();
        for (int i = 0; i < count; ++i)
            for (std::size_t j = 0; j < limit_step_bytes / 16; ++j)
                v[j] = _mm_xor_ps(v[j], _mm_loadu_ps(reinterpret_cast<const float*>(slots[i] + off + 16 * j)));
        for (std::size_t j = 0; j < limit_step_bytes / 16; ++j)
            _mm_stream_ps(reinterpret_cast<float*>(dest + off + 16 * j), v[j]);
    }
    _mm_sfence();
}

} // namespace

bool limit_has_wide_loads()
{
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

void read_window(const char* const* slots, int count, std::size_t bytes, char* dest)
{
    if (limit_has_wide_loads())
        read_window_avx(slots, count, bytes, dest);
    else
        read_window_sse(slots, count, bytes, dest);
}

} // namespace kelvo::bench
