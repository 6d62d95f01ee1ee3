// Start-up and exit.
#include "plugin/build_profile.h"
#include "plugin/plugin.h"

namespace kelvo {

std::uint32_t cpu_feature_bits = 0;
bool initialised = false;

BOOL32 HOSTAPI filter_init(FILTER*)
{
    const cpu_probe& cpu = *active_cpu_probe;
    cpu_feature_bits = cpu.has_cpuid() ? profile::read_feature_word(cpu) : 0;
    cpu_feature_bits &= profile::feature_mask;
    initialised = cpu_feature_bits == profile::feature_mask;
    if (!initialised)
        return HOST_FALSE;
    build_recip_table(profile::recip_table, profile::recip_entries);
    constants = initial_kernel_constants;
    return HOST_TRUE;
}

BOOL32 HOSTAPI filter_exit(FILTER*)
{
    return HOST_TRUE; // nothing was allocated, nothing to undo
}

} // namespace kelvo
