// The SSE rounding mode of the calling thread, set around the plug-in's frame procedure as a host
// that changed it would have it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::cli {

enum class rounding_mode { nearest, down, up, zero };

std::optional<rounding_mode> rounding_mode_named(std::string_view name);
const char* rounding_mode_name(rounding_mode mode);

// Whether this processor has SSE (and so the control register): always on x86-64.
bool processor_has_sse();

// Sets the rounding field of MXCSR for its lifetime and restores the register afterwards; every
// other bit stays as the thread had it. Needs processor_has_sse().
class sse_rounding_scope {
public:
    explicit sse_rounding_scope(rounding_mode mode);
    ~sse_rounding_scope();
    sse_rounding_scope(const sse_rounding_scope&) = delete;
    sse_rounding_scope& operator=(const sse_rounding_scope&) = delete;

private:
    std::uint32_t saved_;
};

} // namespace kelvo::cli
