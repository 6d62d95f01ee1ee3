// Each instruction set's kernels, one per range (entry r - 1 filters range r).
#pragma once

#include "engine/kernel_state.h"

namespace kelvo {

namespace amd_3dnow {
extern const kernel_fn smooth_kernels[max_range];
}
namespace sse {
extern const kernel_fn smooth_kernels[max_range];
}
namespace avx2 {
extern const kernel_fn smooth_kernels[max_range]; // needs AVX2: the caller checks the processor
}

} // namespace kelvo
