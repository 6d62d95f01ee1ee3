// The memory traffic no kernel can avoid: every byte of a window's images read once, all images
// walked together as the kernels walk them, with the widest loads the processor has (256-bit with
// AVX, else 128-bit), and the destination written with streaming stores, past the cache. Shared by
// kelvo_bench's limit/range:R and the editor's-way benchmark.
#pragma once

#include <cstddef>

namespace kelvo::bench {

// What one step folds together: sixteen pixels.
constexpr std::size_t limit_step_bytes = 96;

// True where the limit uses 256-bit loads.
bool limit_has_wide_loads();

// Reads bytes [0, bytes) of each of the `count` images at `slots` at the same offsets, one step
// at a time, folds them by XOR and streams each step's result into `dest`. bytes is a multiple
// of limit_step_bytes and dest 32-byte aligned.
void read_window(const char* const* slots, int count, std::size_t bytes, char* dest);

} // namespace kelvo::bench
