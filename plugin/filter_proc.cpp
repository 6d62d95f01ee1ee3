// The per-frame procedure: skip test, strength, and dispatch by range.
#include <utility>

#include "plugin/build_profile.h"
#include "plugin/plugin.h"

namespace kelvo {

window_state call_state{};
kernel_constants constants = initial_kernel_constants;
split_policy call_split = measured_split;

namespace {

// The kernels need at least one row of one pixel and a destination pitch that holds a row; the
// row gap must also fit the 32-bit field the kernels read.
bool geometry_usable(const FILTER_PROC_INFO& fpip)
{
    if (fpip.w < 1 || fpip.h < 1 || fpip.max_w < fpip.w)
        return false;
    const std::int64_t row_gap = (static_cast<std::int64_t>(fpip.max_w) - fpip.w) * 6;
    return row_gap <= INT32_MAX;
}

// Range 0 filters nothing but still asks the host for its window.
void fetch_window_only(FILTER* fp, FILTER_PROC_INFO* fpip)
{
    gather_window(fp, fpip, range_0_reach);
}

template <int Range>
void smooth_range(FILTER* fp, FILTER_PROC_INFO* fpip)
{
    // The window is gathered on the calling thread, the only one that talks to the host, before any
    // slab of rows goes to the host's threads.
    constexpr int slots = 2 * Range + 1;
    if (gather_window(fp, fpip, Range))
        run_call(*fp->exfunc, profile::kernels[Range - 1], call_state, slots, constants, profile::recip_table,
                 slabs_for_call(call_split, fpip->w, fpip->h, slots));
}

} // namespace

bool gather_window(FILTER* fp, FILTER_PROC_INFO* fpip, int range)
{
    EXFUNC* host = fp->exfunc;
    const std::int32_t count = 2 * range + 1;
    host->set_ycp_filtering_cache_size(fp, fpip->w, fpip->h, count, 0);
    bool complete = true;
    for (std::int32_t i = 0; i < count; ++i) {
        // Frame numbers go to the host as computed, before the first frame or past the last too;
        // the sum wraps as the host's 32-bit arithmetic does.
        const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(fpip->frame) +
                                                 static_cast<std::uint32_t>(i - range));
        call_state.window_frames[i] = host->get_ycp_filtering_cache(fp, fpip->editp, n);
        complete = complete && call_state.window_frames[i] != nullptr;
    }
    call_state.geometry = {fpip->w, fpip->h, (fpip->max_w - fpip->w) * 6, fpip->ycp_edit};
    return complete;
}

const kernel_entry kernel_table[kernel_table_size] = {
    fetch_window_only, smooth_range<1>, smooth_range<2>, smooth_range<3>,
    smooth_range<4>,   smooth_range<5>, smooth_range<6>, smooth_range<7>};

BOOL32 HOSTAPI filter_proc(FILTER* fp, FILTER_PROC_INFO* fpip)
{
    // Without an accepted processor there is no reciprocal table to filter with.
    if (!initialised)
        return HOST_TRUE;
    EXFUNC* host = fp->exfunc;
    if (!host->is_editing(fpip->editp) && !host->is_saveframe(fpip->editp, fpip->frame))
        return HOST_TRUE;
    constants.strength_shift = static_cast<std::uint32_t>(fp->track[0]);
    const std::int32_t range = fp->track[1];
    if (range < 0 || range >= kernel_table_size || !geometry_usable(*fpip))
        return HOST_TRUE;
    kernel_table[range](fp, fpip);
    return HOST_TRUE;
}

} // namespace kelvo
