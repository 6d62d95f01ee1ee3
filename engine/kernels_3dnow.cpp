// The 3DNow! build's kernels: MMX integer work, 3DNow! normalisation.
//
// No float may appear here: on the Athlon build floats live in x87 registers, which are the MMX
// registers, and the compiler would interleave the two. The reciprocal pair goes straight from the
// table into an MMX register.
#include <mm3dnow.h>

#include "engine/kernel_mmx.h"
#include "engine/kernels.h"

namespace kelvo::amd_3dnow {
namespace {

struct isa {
    // pi2fd truncates toward zero, pfmul rounds to nearest-even, pf2id truncates toward zero; none
    // of them looks at a rounding control.
    static KELVO_KERNEL_INLINE __m64 normalise(__m64 a0, __m64 a1, const recip_pair* factor)
    {
        const __m64 f = *reinterpret_cast<const __m64*>(factor);
        const __m64 q0 = _m_pf2id(_m_pfmul(_m_pi2fd(a0), f));
        const __m64 q1 = _m_pf2id(_m_pfmul(_m_pi2fd(a1), f));
        return _mm_packs_pi32(q0, q1);
    }

    static KELVO_KERNEL_INLINE void clear_state() { _m_femms(); }
};

} // namespace

const kernel_fn smooth_kernels[max_range] = {
    mmx::smooth<isa, 1>, mmx::smooth<isa, 2>, mmx::smooth<isa, 3>, mmx::smooth<isa, 4>,
    mmx::smooth<isa, 5>, mmx::smooth<isa, 6>, mmx::smooth<isa, 7>};

} // namespace kelvo::amd_3dnow
