// kelvo's one description of the processor it runs on: what its vector code and the rounding
// mode may use. Conversion, the noise estimate and kelvo's --rounding read it; a test hands a path a
// narrower one (processor{} keeps every path to its plain code).
#pragma once

// The compilers whose x86 vector extensions kelvo's vector code is written in; with another there
// is no vector code, and this_processor() describes a processor without it.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KELVO_X86_VECTORS 1
#endif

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
