// The noise estimate's vector code: a block's sums with AVX2, the same integers as the plain code's.
#pragma once

#include <cstdint>

#include "host/host_records.h"
#include "kelvo/system/processor.h"

namespace kelvo::pipeline {

// One block of a pair of frames a and b, per component: the sum of the differences b - a, the sum
// of their squares, and the samples of each frame (ends[0]: a, ends[1]: b) at or beyond an end of
// the studio range (luma at most 0 or at least 4096, chroma at most -2048 or at least 2048).
struct block_totals {
    std::int64_t sum[3];
    std::uint64_t squares[3];
    std::int32_t ends[2][3];
};

#if KELVO_X86_VECTORS
// The totals of a block 16 pixels wide and bh rows high (at most 2^15; its top-left pixels a and
// b, rows w pixels apart). Runs only where the processor has AVX2.
void block_sums_avx2(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, std::int32_t bh, block_totals& t);
#endif

} // namespace kelvo::pipeline
