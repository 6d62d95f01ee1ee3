// The weighted temporal average of one pixel: the definition every kernel must reproduce.
#pragma once

#include <cstdint>

#include "engine/kernel_state.h"

namespace kelvo {

// Weight of a neighbour: 256 minus its shifted squared colour distance, or 0 when that reaches 256.
inline std::int32_t neighbour_weight(const PIXEL_YC& x, const PIXEL_YC& c, std::uint64_t shift)
{
    // Differences wrap to 16 bits, as the vector units subtract.
    const std::int32_t dy = static_cast<std::int16_t>(static_cast<std::uint16_t>(x.y - c.y));
    const std::int32_t dcb = static_cast<std::int16_t>(static_cast<std::uint16_t>(x.cb - c.cb));
    const std::int32_t dcr = static_cast<std::int16_t>(static_cast<std::uint16_t>(x.cr - c.cr));
    const std::uint32_t distance = static_cast<std::uint32_t>(dy * dy) +
                                   static_cast<std::uint32_t>(dcb * dcb) +
                                   static_cast<std::uint32_t>(dcr * dcr); // at most 3 * 2^30
    const std::uint32_t shifted = shift >= 32 ? 0 : distance >> shift;
    return shifted < 256 ? 256 - static_cast<std::int32_t>(shifted) : 0;
}

inline std::int16_t clamp_to_int16(std::int32_t v)
{
    return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// pixels[0 .. 2r]: the pixel of each window slot, pixels[range] the centre.
template <class Rounding>
PIXEL_YC average_pixel(const PIXEL_YC* pixels, int range, std::uint64_t shift,
                       const recip_pair* recip_table)
{
    const PIXEL_YC& c = pixels[range];
    std::int32_t total = 256;
    std::int32_t sy = 256 * c.y, scb = 256 * c.cb, scr = 256 * c.cr;
    for (int k = 0; k <= 2 * range; ++k) {
        if (k == range)
            continue;
        const PIXEL_YC& x = pixels[k];
        const std::int32_t w = neighbour_weight(x, c, shift);
        total += w;
        sy += w * x.y;
        scb += w * x.cb;
        scr += w * x.cr;
    }
    const recip_pair& factor = recip_table[total];
    return {clamp_to_int16(Rounding::normalise(sy, factor)),
            clamp_to_int16(Rounding::normalise(scb, factor)),
            clamp_to_int16(Rounding::normalise(scr, factor))};
}

// The plain kernel: every pixel of the frame through average_pixel. Reads the block, moves nothing.
template <class Rounding>
void plain_smooth(const window_state& state, int range, const kernel_constants& constants,
                  const recip_pair* recip_table)
{
    const kernel_geometry& g = state.geometry;
    const std::intptr_t dest_pitch = static_cast<std::intptr_t>(g.width) * 6 + g.row_gap;
    PIXEL_YC pixels[max_window];
    for (std::int32_t row = 0; row < g.height; ++row) {
        auto* dest = reinterpret_cast<PIXEL_YC*>(reinterpret_cast<char*>(g.dest) + row * dest_pitch);
        const std::intptr_t first = static_cast<std::intptr_t>(row) * g.width;
        for (std::int32_t x = 0; x < g.width; ++x) {
            for (int k = 0; k <= 2 * range; ++k)
                pixels[k] = state.window_frames[k][first + x];
            dest[x] = average_pixel<Rounding>(pixels, range, constants.strength_shift, recip_table);
        }
    }
}

// A plain kernel with the range fixed, in the shape of a kernel table entry.
template <class Rounding, int Range>
void plain_smooth_range(window_state& state, const kernel_constants& constants,
                        const recip_pair* recip_table)
{
    plain_smooth<Rounding>(state, Range, constants, recip_table);
}

} // namespace kelvo
