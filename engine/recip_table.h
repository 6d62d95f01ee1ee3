// The reciprocal table that replaces the division by the total weight.
#pragma once

#include <cstddef>

namespace kelvo {

// One entry: the same single-precision factor twice, so one 64-bit load feeds two lanes.
struct recip_pair {
    float lo;
    float hi;
};
static_assert(sizeof(recip_pair) == 8);

// The greatest total weight: 15 frames of weight 256.
constexpr int recip_max_weight = 15 * 256;

// Entries 0 .. recip_max_weight: entry 0 is (1, 1), entry i is (1/i, 1/i) in single precision,
// computed under the calling thread's rounding control (never changed here). Entries past
// recip_max_weight, where a build has them for its wide loads, are (0, 0).
void build_recip_table(recip_pair* table, std::size_t entries);

} // namespace kelvo
