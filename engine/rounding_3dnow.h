// The 3DNow! build's normalisation, emulated exactly in integer arithmetic.
//
// PI2FD truncates toward zero, PFMUL rounds to nearest-even, PF2ID truncates toward zero, and none
// of them looks at any rounding control. Doing the steps on single-precision bit patterns with
// integers gives the processor's results whatever the x87 or SSE rounding state is, and keeps the
// 3DNow! build's plain path free of SSE code.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/recip_table.h"

namespace kelvo::amd_3dnow {

constexpr std::uint32_t sign_bit = 0x80000000u;
constexpr std::uint32_t mantissa_bits = 0x007FFFFFu;
constexpr std::uint32_t implicit_one = 0x00800000u;

inline int bit_length(std::uint32_t v)
{
    return v == 0 ? 0 : 32 - __builtin_clz(v);
}

// PI2FD: integer to single, dropping the bits below the 24 that fit.
inline std::uint32_t int_to_single(std::int32_t v)
{
    if (v == 0)
        return 0;
    const std::uint32_t sign = v < 0 ? sign_bit : 0;
    const std::uint32_t magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    const int n = bit_length(magnitude);
    const std::uint32_t mantissa = n <= 24 ? magnitude << (24 - n) : magnitude >> (n - 24);
    return sign | (static_cast<std::uint32_t>(n + 126) << 23) | (mantissa & mantissa_bits);
}

// PFMUL: product of two singles, rounded to nearest with ties to even. Denormal inputs and results
// count as zero and overflow saturates to the largest finite value, as the unit does.
inline std::uint32_t multiply(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t sign = (a ^ b) & sign_bit;
    const int ea = static_cast<int>((a >> 23) & 0xFF);
    const int eb = static_cast<int>((b >> 23) & 0xFF);
    if (ea == 0 || eb == 0)
        return sign;
    const std::uint64_t product = static_cast<std::uint64_t>((a & mantissa_bits) | implicit_one) *
                                  ((b & mantissa_bits) | implicit_one); // in [2^46, 2^48)
    int exponent = ea + eb - 127;
    int shift = 23;
    if (product >> 47) {
        shift = 24;
        ++exponent;
    }
    std::uint64_t mantissa = product >> shift;
    const std::uint64_t rest = product & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (mantissa & 1)))
        ++mantissa;
    if (mantissa >> 24) {
        mantissa >>= 1;
        ++exponent;
    }
    if (exponent <= 0)
        return sign;
    if (exponent >= 255)
        return sign | 0x7F7FFFFFu;
    return sign | (static_cast<std::uint32_t>(exponent) << 23) |
           (static_cast<std::uint32_t>(mantissa) & mantissa_bits);
}

// PF2ID: single to integer toward zero, saturating.
inline std::int32_t single_to_int(std::uint32_t f)
{
    const int exponent = static_cast<int>((f >> 23) & 0xFF);
    if (exponent < 127)
        return 0;
    const bool negative = (f & sign_bit) != 0;
    if (exponent >= 158)
        return negative ? INT32_MIN : INT32_MAX;
    const std::uint32_t mantissa = (f & mantissa_bits) | implicit_one;
    const std::uint32_t magnitude =
        exponent >= 150 ? mantissa << (exponent - 150) : mantissa >> (150 - exponent);
    return negative ? static_cast<std::int32_t>(0u - magnitude) : static_cast<std::int32_t>(magnitude);
}

inline std::uint32_t bits_of(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

struct rounding {
    static std::int32_t normalise(std::int32_t sum, const recip_pair& factor)
    {
        return single_to_int(multiply(int_to_single(sum), bits_of(factor.lo)));
    }
};

} // namespace kelvo::amd_3dnow
