// The processor questions filter_init asks, behind a seam so tests can answer for any processor.
#pragma once

#include <cstdint>

namespace kelvo {

struct cpuid_result {
    std::uint32_t eax, ebx, ecx, edx;
};

struct cpu_probe {
    bool (*has_cpuid)();
    cpuid_result (*cpuid)(std::uint32_t leaf, std::uint32_t subleaf);
    // XGETBV: the extended control register `xcr`. Only to be asked where CPUID says the system
    // has enabled it (leaf 1, ECX bit 27); elsewhere the instruction faults.
    std::uint64_t (*xgetbv)(std::uint32_t xcr);
};

// The real processor.
extern const cpu_probe real_cpu_probe;

// The probe filter_init uses; tests point it elsewhere.
extern const cpu_probe* active_cpu_probe;

} // namespace kelvo
