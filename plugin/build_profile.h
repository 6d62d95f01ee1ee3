// What each build supplies to the one plug-in source: its strings, its processor check, its
// kernels and its reciprocal table. Defined in builds/<name>/profile.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kernel_state.h"
#include "plugin/cpu_probe.h"

namespace kelvo::profile {

extern const char name[];
extern const char information[];

// The feature word this build checks, read through the probe (0 when it cannot be read), and the
// bits of it that must all be set.
std::uint32_t read_feature_word(const cpu_probe& cpu);
extern const std::uint32_t feature_mask;

extern const kernel_fn* const kernels; // entry r - 1 filters range r

extern recip_pair recip_table[];
extern const std::size_t recip_entries;

} // namespace kelvo::profile
