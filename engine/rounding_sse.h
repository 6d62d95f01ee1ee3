// The SSE build's normalisation: all three steps in the current SSE rounding mode.
//
// The build never touches the host thread's control register, so its mode decides (the module's
// own workers take it on before their rows). The steps use SSE instructions explicitly: on i386
// plain float code would go through the x87 unit, whose rounding control is a different register.
#pragma once

#include <cstdint>
#include <xmmintrin.h>

#include "engine/recip_table.h"

namespace kelvo::sse {

struct rounding {
    static std::int32_t normalise(std::int32_t sum, const recip_pair& factor)
    {
        const __m128 s = _mm_cvtsi32_ss(_mm_setzero_ps(), sum);       // current mode
        const __m128 q = _mm_mul_ss(s, _mm_load_ss(&factor.lo));       // current mode
        return _mm_cvtss_si32(q);                                      // current mode
    }
};

} // namespace kelvo::sse
