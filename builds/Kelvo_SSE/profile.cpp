// Kelvo_SSE: MMX with the integer SSE extensions, SSE normalisation, for Pentium III and later.
#include "engine/kernels.h"
#include "plugin/build_profile.h"

namespace kelvo::profile {

const char name[] = "Mirevale SSE";
const char information[] = "Mirevale  SSE for AviUtl";

// EDX of leaf 1: MMX (23), FXSR (24), SSE (25).
const std::uint32_t feature_mask = 0x03800000u;

std::uint32_t read_feature_word(const cpu_probe& cpu)
{
    return cpu.cpuid(1, 0).edx;
}

const kernel_fn* const kernels = sse::smooth_kernels;

// One entry more than the weights need: the kernels load two entries at once, and the load at the
// greatest weight must stay inside the table.
constexpr std::size_t entries = recip_max_weight + 2;
alignas(16) recip_pair recip_table[entries];
const std::size_t recip_entries = entries;

} // namespace kelvo::profile
