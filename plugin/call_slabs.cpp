#include "plugin/call_slabs.h"

namespace kelvo {
namespace {

// A call spread over the host's threads, on the calling thread's stack for the length of the
// call: the host's threads only read it, but for the next slab to take.
struct slab_job {
    kernel_fn kernel;
    const window_state* call;
    int slots;
    const kernel_constants* constants;
    const recip_pair* recip_table;
    std::int32_t slabs;
    std::int32_t next; // taken with an atomic add, by whichever thread is free
};

// Slab i of m: rows height * i / m up to height * (i + 1) / m, of every window frame (packed,
// width pixels a row) and of the destination (width pixels and the row gap a row).
window_state slab_of(const slab_job& job, std::int32_t i)
{
    const window_state& call = *job.call;
    const std::int32_t height = call.geometry.height, width = call.geometry.width;
    const auto first = static_cast<std::int32_t>(std::int64_t{height} * i / job.slabs);
    const auto end = static_cast<std::int32_t>(std::int64_t{height} * (i + 1) / job.slabs);
    const std::intptr_t dest_pitch = width + call.geometry.row_gap / static_cast<std::int32_t>(sizeof(PIXEL_YC));
    window_state slab{};
    for (int k = 0; k < job.slots; ++k)
        slab.window_frames[k] = call.window_frames[k] + static_cast<std::intptr_t>(first) * width;
    slab.geometry = {width, end - first, call.geometry.row_gap,
                     call.geometry.dest + static_cast<std::intptr_t>(first) * dest_pitch};
    return slab;
}

void take_slabs(slab_job& job)
{
    for (std::int32_t i; (i = __atomic_fetch_add(&job.next, 1, __ATOMIC_RELAXED)) < job.slabs;) {
        window_state slab = slab_of(job, i);
        job.kernel(slab, *job.constants, job.recip_table);
    }
}

// What the host's threads run. The host may call it with a stack aligned to 4 bytes only, and the
// kernels below keep 16-byte values there.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
void HOSTAPI host_thread_takes_slabs(std::int32_t, std::int32_t, void* job, void*)
{
    take_slabs(*static_cast<slab_job*>(job));
}

} // namespace

std::int32_t slabs_for_call(const split_policy& policy, std::int32_t width, std::int32_t height, int slots)
{
    const std::int64_t work = std::int64_t{width} * height * slots;
    if (work < policy.min_spread_work || height < 2)
        return 1;
    const std::int64_t slabs = work / (policy.slab_work < 1 ? 1 : policy.slab_work);
    return slabs < 1 ? 1 : slabs > height ? height : static_cast<std::int32_t>(slabs);
}

void run_call(const EXFUNC& host, kernel_fn kernel, window_state& state, int slots, const kernel_constants& constants,
              const recip_pair* recip_table, std::int32_t slabs)
{
    if (slabs <= 1) {
        kernel(state, constants, recip_table);
        return;
    }
    slab_job job{kernel, &state, slots, &constants, recip_table, slabs, 0};
    // Whatever the service answers, and whether or not it ran any thread, what is left is the
    // calling thread's: every slab is taken exactly once.
    if (host.exec_multi_thread_func != nullptr)
        host.exec_multi_thread_func(host_thread_takes_slabs, &job, nullptr);
    take_slabs(job);
}

} // namespace kelvo
