// Start-up and exit.
#include "plugin/build_profile.h"
#include "plugin/plugin.h"

namespace kelvo {

bool initialised = false;

BOOL32 HOSTAPI filter_init(FILTER*)
{
    const cpu_probe& cpu = *active_cpu_probe;
    // A processor without CPUID counts as having no features and is never asked for them. The test
    // below wants every bit of feature_mask, so a partial match is refused.
    const std::uint32_t features = (cpu.has_cpuid() ? profile::read_feature_word(cpu) : 0) & profile::feature_mask;
    initialised = features == profile::feature_mask;
    if (!initialised)
        return HOST_FALSE;
    // Left unbuilt on refusal, since filter_proc returns before using it.
    build_recip_table(profile::recip_table, profile::recip_entries);
    constants = initial_kernel_constants;
    return HOST_TRUE;
}

BOOL32 HOSTAPI filter_exit(FILTER*)
{
    return HOST_TRUE; // nothing was allocated, nothing to undo
}

} // namespace kelvo
