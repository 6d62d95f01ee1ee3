// Start-up and exit.
#include "plugin/build_profile.h"
#include "plugin/plugin.h"

namespace kelvo {

std::uint32_t cpu_feature_bits = 0;
bool initialised = false;
thread_setting call_threads;

BOOL32 HOSTAPI filter_init(FILTER*)
{
    const cpu_probe& cpu = *active_cpu_probe;
    cpu_feature_bits = cpu.has_cpuid() ? profile::read_feature_word(cpu) : 0;
    cpu_feature_bits &= profile::feature_mask;
    call_threads = read_thread_setting();
    initialised = cpu_feature_bits == profile::feature_mask;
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
