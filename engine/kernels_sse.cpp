// The SSE build's kernels: MMX integer work, SSE normalisation.
#include <xmmintrin.h>

#include "engine/kernel_mmx.h"
#include "engine/kernels.h"

namespace kelvo::sse {
namespace {

struct isa {
    // All three steps round in the current SSE mode, which the host thread owns: nothing here sets
    // it. One unaligned 128-bit load covers entries T and T + 1; only the low two lanes count, and
    // the table's extra entry keeps the load at the greatest T inside it. The upper lanes start at
    // zero, so they never hold a value that could be slow or signal anything.
    static KELVO_KERNEL_INLINE __m64 normalise(__m64 a0, __m64 a1, const recip_pair* factor)
    {
        const __m128 f = _mm_loadu_ps(&factor->lo);
        const __m128 zero = _mm_setzero_ps();
        const __m64 q0 = _mm_cvtps_pi32(_mm_mul_ps(_mm_cvtpi32_ps(zero, a0), f));
        const __m64 q1 = _mm_cvtps_pi32(_mm_mul_ps(_mm_cvtpi32_ps(zero, a1), f));
        return _mm_packs_pi32(q0, q1);
    }

    static KELVO_KERNEL_INLINE void clear_state() { _mm_empty(); }
};

} // namespace

const kernel_fn smooth_kernels[max_range] = {
    mmx::smooth<isa, 1>, mmx::smooth<isa, 2>, mmx::smooth<isa, 3>, mmx::smooth<isa, 4>,
    mmx::smooth<isa, 5>, mmx::smooth<isa, 6>, mmx::smooth<isa, 7>};

} // namespace kelvo::sse
