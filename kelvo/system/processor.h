// The host side's one description of the processor: what its vector code and the rounding mode
// may use. Conversion, the noise estimate and kelvo's --rounding read it; a test hands a path a
// narrower one (processor{} keeps every path to its plain code).
#pragma once

namespace kelvo::system {

struct processor {
    bool sse = false;  // SSE, and with it MXCSR and its rounding field
    bool sse2 = false;
    bool avx2 = false; // AVX2, with a system that saves its registers

    // What both this and `other` have.
    processor operator&(const processor& other) const
    {
        return {sse && other.sse, sse2 && other.sse2, avx2 && other.avx2};
    }
};

// This processor, asked once.
const processor& this_processor();

} // namespace kelvo::system
