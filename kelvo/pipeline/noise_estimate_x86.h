// The noise estimate's vector code: a block's sums with AVX2, the same integers as the plain code's.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace kelvo::cli {

// The sums of the differences b - a over a block 16 pixels wide and bh rows high (its top-left
// pixels a and b, rows w pixels apart) and of their squares, per component. Runs only where
// host_processor() has AVX2; in a build without the vector code it is never called.
void block_sums_avx2(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, std::int32_t bh, std::int64_t (&s)[3],
                     std::uint64_t (&q)[3]);

} // namespace kelvo::cli
