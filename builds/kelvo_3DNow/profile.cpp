// kelvo_3DNow: MMX with the integer SSE extensions, 3DNow! normalisation, for the Athlon.
#include "engine/kernels.h"
#include "plugin/build_profile.h"

namespace kelvo::profile {

const char name[] = "Mirevale 3DNow!";
const char information[] = "Mirevale  3DNow! for AviUtl";

// EDX of leaf 0x80000001: 3DNow! (31) and extended 3DNow! (30).
const std::uint32_t feature_mask = 0xC0000000u;

std::uint32_t read_feature_word(const cpu_probe& cpu)
{
    const std::uint32_t highest_extended = cpu.cpuid(0x80000000u, 0).eax;
    return highest_extended >= 0x80000001u ? cpu.cpuid(0x80000001u, 0).edx : 0;
}

const kernel_fn* const kernels = amd_3dnow::smooth_kernels;

constexpr std::size_t entries = recip_max_weight + 1;
alignas(16) recip_pair recip_table[entries];
const std::size_t recip_entries = entries;

} // namespace kelvo::profile
