// The 3DNow! build's kernels.
#include "engine/kernels.h"
#include "engine/pixel_average.h"
#include "engine/rounding_3dnow.h"

namespace kelvo::amd3dnow {

const kernel_fn smooth_kernels[max_range] = {
    plain_smooth_range<rounding, 1>, plain_smooth_range<rounding, 2>, plain_smooth_range<rounding, 3>,
    plain_smooth_range<rounding, 4>, plain_smooth_range<rounding, 5>, plain_smooth_range<rounding, 6>,
    plain_smooth_range<rounding, 7>};

} // namespace kelvo::amd3dnow
