// What the host should find in its destination after a filtered frame: the plain kernel of one
// build over the window the host serves (frame numbers clamped to the clip).
#pragma once

#include <algorithm>
#include <vector>

#include "engine/plain_reference.h"
#include "testing/test_clip.h"

namespace kelvo::testing {

using plain_kernel = void (*)(const window_state&, int, const kernel_constants&, const recip_pair*);

// `image` is the destination before the call (row pitch max_w); returns it filtered.
inline std::vector<PIXEL_YC> reference_frame(plain_kernel kernel, const test_clip& clip, std::int32_t n,
                                             int range, std::uint32_t strength, std::int32_t max_w,
                                             std::vector<PIXEL_YC> image, const recip_pair* recip_table)
{
    window_state st{};
    for (int i = 0; i <= 2 * range; ++i)
        st.window_frames[i] = clip.frame(std::clamp(n + i - range, 0, clip.frames() - 1));
    st.geometry = {clip.width(), clip.height(), (max_w - clip.width()) * 6, image.data()};
    kernel_constants k = initial_kernel_constants;
    k.strength_shift = strength;
    kernel(st, range, k, recip_table);
    return image;
}

} // namespace kelvo::testing
