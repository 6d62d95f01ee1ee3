#include "tools/kelvo/sse_rounding.h"

#include <cpuid.h>

namespace kelvo::cli {
namespace {

constexpr std::uint32_t rounding_field = 0x6000; // MXCSR bits 13-14

// ldmxcsr/stmxcsr by hand: kelvo itself is built for processors without SSE on 32-bit targets,
// and only runs these after checking for it.
std::uint32_t read_mxcsr()
{
    std::uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

void write_mxcsr(std::uint32_t value)
{
    asm volatile("ldmxcsr %0" : : "m"(value));
}

struct mode_entry {
    const char* name;
    rounding_mode mode;
    std::uint32_t bits;
};
constexpr mode_entry modes[] = {
    {"nearest", rounding_mode::nearest, 0x0000},
    {"down", rounding_mode::down, 0x2000},
    {"up", rounding_mode::up, 0x4000},
    {"zero", rounding_mode::zero, 0x6000},
};

const mode_entry& entry_of(rounding_mode mode)
{
    for (const mode_entry& e : modes)
        if (e.mode == mode)
            return e;
    return modes[0];
}

} // namespace

std::optional<rounding_mode> rounding_mode_named(std::string_view name)
{
    for (const mode_entry& e : modes)
        if (name == e.name)
            return e.mode;
    return std::nullopt;
}

const char* rounding_mode_name(rounding_mode mode)
{
    return entry_of(mode).name;
}

bool processor_has_sse()
{
#if defined(__x86_64__)
    return true;
#else
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 25)) != 0;
#endif
}

sse_rounding_scope::sse_rounding_scope(rounding_mode mode) : saved_(read_mxcsr())
{
    write_mxcsr((saved_ & ~rounding_field) | entry_of(mode).bits);
}

sse_rounding_scope::~sse_rounding_scope()
{
    write_mxcsr(saved_);
}

} // namespace kelvo::cli
