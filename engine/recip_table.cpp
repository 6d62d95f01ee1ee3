/*
 * Fills the table by index, so that multiplying a sum by entry w stands in for dividing it by w.
 */
#include "engine/recip_table.h"

namespace kelvo {

void build_recip_table(recip_pair* table, std::size_t entries)
{
    for (std::size_t i = 0; i < entries; ++i) {
        float factor = 0.0f;
        // Weight 0 has no reciprocal, so this case must come before the division.
        if (i == 0)
            factor = 1.0f;
        else if (i <= static_cast<std::size_t>(recip_max_weight))
            factor = 1.0f / static_cast<float>(static_cast<int>(i));
        table[i] = {factor, factor};
    }
}

} // namespace kelvo
