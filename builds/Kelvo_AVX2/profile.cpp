// Kelvo_AVX2: the SSE build's results with AVX2 kernels, sixteen pixels per step, for the
// processors of the last decade. Everything outside the kernels is compiled as the SSE build is,
// so a processor without AVX2 gets as far as filter_init and is refused there.
#include "engine/kernels.h"
#include "plugin/build_profile.h"

namespace kelvo::profile {

const char name[] = "Mirevale AVX2";
const char information[] = "Mirevale  AVX2 for AviUtl";

// No single CPUID word says all this build needs, so its feature word is one of its own:
constexpr std::uint32_t has_avx2 = 1u << 0;           // leaf 7, EBX bit 5
constexpr std::uint32_t has_osxsave = 1u << 1;        // leaf 1, ECX bit 27: XGETBV may be asked
constexpr std::uint32_t has_avx = 1u << 2;            // leaf 1, ECX bit 28
constexpr std::uint32_t system_saves_ymm = 1u << 3;   // XCR0 bits 1 and 2: SSE and AVX state saved
const std::uint32_t feature_mask = has_avx2 | has_osxsave | has_avx | system_saves_ymm;

std::uint32_t read_feature_word(const cpu_probe& cpu)
{
    const std::uint32_t highest_standard = cpu.cpuid(0, 0).eax;
    if (highest_standard < 1)
        return 0;
    const std::uint32_t ecx = cpu.cpuid(1, 0).ecx;
    std::uint32_t word = 0;
    if (ecx & (1u << 27)) {
        word |= has_osxsave;
        if ((cpu.xgetbv(0) & 0x6u) == 0x6u)
            word |= system_saves_ymm;
    }
    if (ecx & (1u << 28))
        word |= has_avx;
    if (highest_standard >= 7 && (cpu.cpuid(7, 0).ebx & (1u << 5)))
        word |= has_avx2;
    return word;
}

const kernel_fn* const kernels = avx2::smooth_kernels;

// As the SSE build's table: the kernels read entry T's factor alone, and the extra entry keeps the
// table the same size as the build whose results these are.
constexpr std::size_t entries = recip_max_weight + 2;
alignas(32) recip_pair recip_table[entries];
const std::size_t recip_entries = entries;

} // namespace kelvo::profile
