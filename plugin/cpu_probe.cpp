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

std::uint64_t processor_xgetbv(std::uint32_t xcr)
{
    std::uint32_t low, high;
    // Spelled as bytes: the builds that ask are compiled for processors without the instruction.
    asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(xcr));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

} // namespace

const cpu_probe real_cpu_probe = {processor_has_cpuid, processor_cpuid, processor_xgetbv};
const cpu_probe* active_cpu_probe = &real_cpu_probe;

} // namespace kelvo
