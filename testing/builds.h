// The builds as the tests see them: the list of builds (kelvo/build_list.h, written from
// builds/build_list.txt) and, per instruction set, what a test needs to know to hold a build to it.
// A test program of one build is compiled with KELVO_TEST_BUILD, the build's name.
#pragma once

#include <cpuid.h>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/recip_table.h"
#include "kelvo/build_list.h"
#include "testing/reference_frame.h"

namespace kelvo::testing {

// What this processor offers, asked independently of the modules.
inline bool has_3dnow()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000001u)
        return false;
    __get_cpuid(0x80000001u, &a, &b, &c, &d);
    return (d & 0xC0000000u) == 0xC0000000u;
}

inline bool has_sse()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    return (d & 0x03800000u) == 0x03800000u;
}

// AVX2 (leaf 7), AVX with XGETBV enabled (leaf 1), and the system saving SSE and AVX state.
inline bool has_avx2()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & 0x18000000u) != 0x18000000u)
        return false;
    unsigned xcr0_low, xcr0_high;
    asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6u) != 0x6u || __get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}

struct isa_traits {
    std::string_view isa;
    plain_kernel reference;         // the plain kernel with the build's rounding
    std::size_t recip_entries;      // the size of the build's reciprocal table
    bool (*processor_runs_it)();    // this processor (and its system) can run the build's kernels
    bool mmx_kernels;               // the kernels use MMX: the x87 registers must be free after them
    bool avx_kernels;               // the kernels use AVX: no upper vector state may be left dirty
    bool follows_rounding_mode;     // the results follow the thread's SSE rounding mode
    bool realigns_stack;            // the kernels realign the stack on entry on 32-bit targets
    bool emulated_here;             // this machine runs its kernels only on an emulated Athlon
};

// 3DNow! results whatever the rounding state, on the Athlon only (PI2FD on the emulator rounds to
// nearest, so sums of 2^24 and more differ there); the SSE build's results for AVX2, whose table
// matches the SSE build's size though it reads entry T alone.
inline constexpr isa_traits isas[] = {
    {"3dnow", reference::plain_smooth_3dnow, recip_max_weight + 1, has_3dnow, true, false, false, false, true},
    {"sse", reference::plain_smooth_sse, recip_max_weight + 2, has_sse, true, false, true, false, false},
    {"avx2", reference::plain_smooth_sse, recip_max_weight + 2, has_avx2, false, true, true, true, false},
};

struct build_under_test {
    std::string_view name;
    isa_traits traits;
};

// The traits of a listed build's instruction set (each must have a line in `isas`).
constexpr const isa_traits& traits_of(const builds::build& b)
{
    for (const isa_traits& t : isas)
        if (t.isa == b.isa)
            return t;
    throw "an instruction set of builds/build_list.txt that testing/builds.h does not know";
}

consteval build_under_test build_named(std::string_view name)
{
    for (const builds::build& b : builds::all)
        if (b.name == name)
            return {b.name, traits_of(b)};
    throw "a build not in builds/build_list.txt";
}

#if defined(KELVO_TEST_BUILD)
inline constexpr build_under_test this_build = build_named(KELVO_TEST_BUILD);
#endif

} // namespace kelvo::testing
