// The conversion's vector code, what its instruction sets share (yc_conversion_sse2.cpp,
// yc_conversion_avx2.cpp, each a set of primitives under which yc_conversion_x86.inc's row loops
// are compiled). The forward step computes round_half_up((code - offset) * 4096 / span) where a
// lookup cannot be vectorised: for byte samples with an integer multiply-add found to give every
// code's value (byte_line), else in floating point (forward_line says when single precision is
// exact).
#pragma once

#include "kelvo/streams/y4m/yc_conversion_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if KELVO_X86_VECTORS
#include <immintrin.h>
#endif

namespace kelvo::streams::y4m::rows {

#if KELVO_X86_VECTORS

// The forward value as floor(n / divisor) - bias with n = mult * code + k, the fraction
// (8192 (code - offset) + span) / (2 span) reduced by the power of two that divides 8192 and span,
// and a bias that keeps n positive, so that truncation is the floor. (n + 1/2) / divisor lies at
// least 1 / (2 divisor) from an integer: in single precision (eight lanes where double precision has
// four) n + 1/2 is exact below 2^23 and the two roundings of the multiply by the reciprocal err by
// at most q 2^-23, which decides where that is below the distance (studio range at every depth,
// full range at 8 bits); elsewhere double precision, which errs by far less. mult is a power of two,
// so single precision takes n / mult = code + (k + 1/2) / mult and mult / divisor instead, both
// exact scalings: one multiply fewer and the same roundings.
struct forward_line {
    bool single;
    std::int32_t bias;
    float shift, scale; // q = (code + shift) * scale
    double a, b;        // q = code * a + b

    static forward_line of(const channel_scale& m, std::uint32_t max_code)
    {
        const std::int64_t g = std::int64_t{1} << std::min(std::countr_zero(static_cast<std::uint32_t>(m.span)), 13);
        const std::int64_t mult = 8192 / g, base = m.span / g, divisor = 2 * m.span / g;
        const std::int64_t bias = mult * m.offset / divisor + 1;
        const std::int64_t k = base + divisor * bias - mult * m.offset; // n = mult * code + k >= 1
        const double n_max = static_cast<double>(mult) * max_code + static_cast<double>(k) + 0.5;
        const double q_max = n_max / static_cast<double>(divisor);
        const bool single = n_max < 8388608.0 && q_max * (1.0 / 8388608.0) * 1.01 < 0.5 / static_cast<double>(divisor);
        const float reciprocal = 1.0f / static_cast<float>(divisor);
        return {single,
                static_cast<std::int32_t>(bias),
                (static_cast<float>(k) + 0.5f) / static_cast<float>(mult),
                reciprocal * static_cast<float>(mult),
                static_cast<double>(mult) / static_cast<double>(divisor),
                (static_cast<double>(k) + 0.5) / static_cast<double>(divisor)};
    }
};
#endif

} // namespace kelvo::streams::y4m::rows
