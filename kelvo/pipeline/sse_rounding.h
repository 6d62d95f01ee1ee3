// The SSE rounding mode of the calling thread, named, and set for a scope: around the plug-in's
// frame procedure as a host that changed it would have it, and around the tests' kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::pipeline {

// Each mode is its value in MXCSR's rounding field (bits 13-14).
enum class rounding_mode : std::uint32_t { nearest = 0x0000, down = 0x2000, up = 0x4000, zero = 0x6000 };

// The four, for running something under each.
inline constexpr rounding_mode every_rounding_mode[] = {rounding_mode::nearest, rounding_mode::down,
                                                        rounding_mode::up, rounding_mode::zero};

struct named_rounding_mode {
    const char* name;
    rounding_mode mode;
};
// The four modes, in the field's order, as --rounding names them.
inline constexpr named_rounding_mode rounding_modes[] = {
    {"nearest", rounding_mode::nearest},
    {"down", rounding_mode::down},
    {"up", rounding_mode::up},
    {"zero", rounding_mode::zero},
};

inline std::optional<rounding_mode> rounding_mode_named(std::string_view name)
{
    for (const named_rounding_mode& m : rounding_modes)
        if (name == m.name)
            return m.mode;
    return std::nullopt;
}

inline const char* rounding_mode_name(rounding_mode mode)
{
    return rounding_modes[static_cast<std::uint32_t>(mode) >> 13].name;
}

// Sets the rounding field of MXCSR for its lifetime and restores the register afterwards; every
// other bit stays as the thread had it. Needs a processor with SSE (this_processor().sse). ldmxcsr/stmxcsr by hand:
// kelvo itself is built for processors without SSE on 32-bit targets, and only runs these after
// checking for it.
class sse_rounding_scope {
public:
    explicit sse_rounding_scope(rounding_mode mode) : saved_(read())
    {
        write((saved_ & ~field) | static_cast<std::uint32_t>(mode));
    }
    ~sse_rounding_scope() { write(saved_); }
    sse_rounding_scope(const sse_rounding_scope&) = delete;
    sse_rounding_scope& operator=(const sse_rounding_scope&) = delete;

private:
    static constexpr std::uint32_t field = 0x6000;
    static std::uint32_t read()
    {
        std::uint32_t value;
        asm volatile("stmxcsr %0" : "=m"(value));
        return value;
    }
    static void write(std::uint32_t value) { asm volatile("ldmxcsr %0" : : "m"(value)); }

    std::uint32_t saved_;
};

} // namespace kelvo::pipeline
