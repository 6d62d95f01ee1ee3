#include "plugin/cpu_probe.h"

#include <cpuid.h>

namespace kelvo {
namespace {

bool processor_has_cpuid()
{
#if defined(__i386__)
    // CPUID exists when bit 21 of EFLAGS can be inverted.
    std::uint32_t flags, original;
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl $0x200000, %0\n\t"
                 "pushl %0\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "popfl"
                 : "=&r"(flags), "=&r"(original)
                 :
                 : "cc");
    return ((flags ^ original) & 0x200000u) != 0;
#else
    return true; // every x86-64 processor has it
#endif
}

cpuid_result processor_cpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    cpuid_result r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

} // namespace

const cpu_probe processor = {processor_has_cpuid, processor_cpuid};
const cpu_probe* active_cpu_probe = &processor;

} // namespace kelvo
