// Each instruction set's kernels, one per range (entry r - 1 filters range r).
#pragma once

#include "engine/kernel_state.h"

namespace kelvo {

namespace amd3dnow {
extern const kernel_fn smooth_kernels[max_range];
}
namespace sse {
extern const kernel_fn smooth_kernels[max_range];
}

} // namespace kelvo
