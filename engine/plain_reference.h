// The plain kernel with each build's rounding, compiled once for tests and benchmarks.
#pragma once

#include "engine/kernel_state.h"

namespace kelvo::reference {

void plain_smooth_3dnow(const window_state& state, int range, const kernel_constants& constants,
                        const recip_pair* recip_table);
void plain_smooth_sse(const window_state& state, int range, const kernel_constants& constants,
                      const recip_pair* recip_table);
PIXEL_YC average_pixel_3dnow(const PIXEL_YC* pixels, int range, std::uint64_t shift,
                             const recip_pair* recip_table);
PIXEL_YC average_pixel_sse(const PIXEL_YC* pixels, int range, std::uint64_t shift,
                           const recip_pair* recip_table);

} // namespace kelvo::reference
