// Range 1 windows with known answers for each build's rounding, for the plain kernel and the vector
// kernels alike.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace kelvo::testing {

struct worked_pixel {
    const char* what;
    std::uint32_t strength;
    PIXEL_YC previous, centre, next;
    PIXEL_YC amd_3dnow, sse;
    bool on_emulated_athlon; // false where a sum reaches 2^24, which the emulator's PI2FD rounds
};

inline constexpr worked_pixel worked_pixels[] = {
    {"weights 255 and 224", 6, {110, 0, 0}, {100, 0, 0}, {140, 20, -10}, {115, 6, -3}, {116, 6, -3}, true},
    {"difference 15 weighs 31", 0, {115, 0, 0}, {100, 0, 0}, {100, 0, 0}, {100, 0, 0}, {101, 0, 0}, true},
    {"difference 16 weighs 0", 0, {116, 0, 0}, {100, 0, 0}, {100, 0, 0}, {100, 0, 0}, {100, 0, 0}, true},
    {"table value below 1/751", 0, {100, 1, 4}, {100, 0, 0}, {100, 0, 0}, {99, 0, 1}, {100, 0, 1}, true},
    {"sum above 2^24", 0, {32767, 1, 1}, {32767, 0, 0}, {32767, 1, 2}, {32766, 0, 0}, {32767, 1, 1}, false},
    {"negative quotient", 4, {-6, -6, -6}, {-5, -5, -5}, {-6, -6, -6}, {-5, -5, -5}, {-6, -6, -6}, true},
    {"tie at 101.5", 1, {102, 0, 0}, {101, 0, 0}, {900, 0, 0}, {101, 0, 0}, {102, 0, 0}, true},
    {"tie at 100.5", 1, {101, 0, 0}, {100, 0, 0}, {900, 0, 0}, {100, 0, 0}, {100, 0, 0}, true},
    // -32768 and 32767 differ by -1 once wrapped: weights 255 and 256, T = 767, quotient -10979.96.
    {"differences wrap", 0, {32767, 0, 0}, {-32768, 0, 0}, {-32768, 0, 0}, {-10979, 0, 0}, {-10980, 0, 0}, true},
};

} // namespace kelvo::testing
