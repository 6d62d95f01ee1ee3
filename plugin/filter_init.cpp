// Start-up and exit.
#include "plugin/build_profile.h"
#include "plugin/plugin.h"

namespace kelvo {

bool initialised = false;
thread_setting call_threads;

BOOL32 HOSTAPI filter_init(FILTER*)
{
    const cpu_probe& cpu = *active_cpu_probe;
    const std::uint32_t features = (cpu.has_cpuid() ? profile::read_feature_word(cpu) : 0) & profile::feature_mask;
    call_threads = read_thread_setting();
    initialised = features == profile::feature_mask;
    if (!initialised)
        return HOST_FALSE;
    build_recip_table(profile::recip_table, profile::recip_entries);
    constants = initial_kernel_constants;
    return HOST_TRUE;
}

BOOL32 HOSTAPI filter_exit(FILTER*)
{
    end_slab_workers(); // nothing else was allocated
    return HOST_TRUE;
}

} // namespace kelvo
