/*
 * Tells whether SSE exists, from CPUID leaf 1 on 32-bit x86 processors.
 */
#include "tools/kelvo/sse_rounding.h"

#include <cpuid.h>

namespace kelvo::cli {

bool processor_has_sse()
{
#if defined(__x86_64__)
    return true;
#else
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 25)) != 0;
#endif
}

} // namespace kelvo::cli
