/*
 * Binds the plain smoothing and pixel-average templates to two rounding policies, so a caller
 * picks the arithmetic by function name. The 3DNow! policy works on bit patterns and ignores the
 * thread's rounding mode. The SSE policy follows that mode, so it must be set before an _sse
 * function is called.
 */
#include "engine/plain_reference.h"

#include "engine/pixel_average.h"
#include "engine/rounding_3dnow.h"
#include "engine/rounding_sse.h"

namespace kelvo::reference {

void plain_smooth_3dnow(const window_state& state, int range, const kernel_constants& constants,
                        const recip_pair* recip_table)
{
    plain_smooth<amd_3dnow::rounding>(state, range, constants, recip_table);
}

void plain_smooth_sse(const window_state& state, int range, const kernel_constants& constants,
                      const recip_pair* recip_table)
{
    plain_smooth<sse::rounding>(state, range, constants, recip_table);
}

PIXEL_YC average_pixel_3dnow(const PIXEL_YC* pixels, int range, std::uint64_t shift,
                             const recip_pair* recip_table)
{
    // Sum 3 with factor 0.5 normalises to 1 here, while the SSE policy in nearest mode gives 2.
    return average_pixel<amd_3dnow::rounding>(pixels, range, shift, recip_table);
}

PIXEL_YC average_pixel_sse(const PIXEL_YC* pixels, int range, std::uint64_t shift,
                           const recip_pair* recip_table)
{
    return average_pixel<sse::rounding>(pixels, range, shift, recip_table);
}

} // namespace kelvo::reference
