// What a smoothing kernel reads: the per-call block and the constants set up at start-up.
#pragma once

#include <cstdint>

#include "engine/recip_table.h"
#include "host/host_records.h"

namespace kelvo {

constexpr int max_range = 7;
constexpr int max_window = 2 * max_range + 1;

struct kernel_geometry {
    std::int32_t width;   // pixels
    std::int32_t height;  // pixels
    std::int32_t row_gap; // bytes skipped in the destination after each row
    PIXEL_YC* dest;
};

// The per-call block, in the order the kernels address it from one base. The vector kernels use the
// slot pointers and dest as cursors and leave them past the images.
struct window_state {
    const PIXEL_YC* window_frames[max_window]; // slot i: frame n + i - r
    std::int32_t row_counter;
    kernel_geometry geometry;
};

// 64-bit kernel constants. strength_shift's low half is the strength track, rewritten per frame;
// its high half stays 0.
struct alignas(8) kernel_constants {
    std::uint64_t component_mask; // keeps y, cb, cr; clears the fourth lane
    std::uint64_t weight_unit;    // 256 in the lowest 16-bit lane
    std::uint64_t strength_shift;
};

constexpr kernel_constants initial_kernel_constants = {0x0000FFFFFFFFFFFFull, 0x0000000000000100ull, 0};

// A kernel for one range: filters the whole frame described by the block.
using kernel_fn = void (*)(window_state& state, const kernel_constants& constants,
                           const recip_pair* recip_table);

} // namespace kelvo
