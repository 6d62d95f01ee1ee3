#include "kelvo/system/processor.h"

namespace kelvo::system {

const processor& this_processor()
{
    static const processor p = [] {
        processor found;
#if KELVO_X86_VECTORS
        __builtin_cpu_init();
        // The compiler's probe checks that the system saves the AVX registers before it reports AVX2.
        found.sse = __builtin_cpu_supports("sse") != 0;
        found.sse2 = __builtin_cpu_supports("sse2") != 0;
        found.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
        return found;
    }();
    return p;
}

} // namespace kelvo::system
