// The SSE rounding mode of this thread, set for a scope and put back after it; the four modes, named.
#pragma once

#include <string>
#include <xmmintrin.h>

namespace kelvo::testing {

class sse_rounding_scope {
public:
    explicit sse_rounding_scope(unsigned mode) : saved_(_mm_getcsr())
    {
        _mm_setcsr((saved_ & ~_MM_ROUND_MASK) | mode);
    }
    ~sse_rounding_scope() { _mm_setcsr(saved_); }
    sse_rounding_scope(const sse_rounding_scope&) = delete;
    sse_rounding_scope& operator=(const sse_rounding_scope&) = delete;

private:
    unsigned saved_;
};

inline constexpr unsigned sse_rounding_modes[] = {_MM_ROUND_NEAREST, _MM_ROUND_DOWN, _MM_ROUND_UP,
                                                  _MM_ROUND_TOWARD_ZERO};

inline std::string rounding_mode_name(unsigned mode)
{
    switch (mode) {
    case _MM_ROUND_NEAREST: return "nearest";
    case _MM_ROUND_DOWN: return "down";
    case _MM_ROUND_UP: return "up";
    default: return "toward_zero";
    }
}

} // namespace kelvo::testing
