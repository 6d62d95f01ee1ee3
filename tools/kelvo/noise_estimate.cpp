#include "tools/kelvo/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kelvo::cli {
namespace {

constexpr std::int32_t block_side = 16;

// The fraction of blocks, in order of their spread, at which the noise is read: low enough that
// moving blocks (which only add spread) do not count while a fifth of the picture is still, high
// enough that the few blocks where the noise is clipped at black or at a saturated colour do not
// decide alone.
constexpr double still_quantile = 0.2;

// Auto's aim for the shifted squared distance of two noisy samples of one still pixel (2 sigma^2
// summed over the components): an eighth of the 256 at which a neighbour stops counting, so such a
// neighbour weighs about 7/8 of the centre. Calibrated with tools/quality_bench.sh: for every
// content, noise level and range there, the best strength of a sweep put this distance, as
// measured here, between 28 and 39 (strength 7 for noise of about 1.4, 10 for 4.1, 12 for 8.2 and
// 14 for 16.7, luma sigma in 8-bit steps), and the strengths either side of the best between 14
// and 20 and between 56 and 78: 32 lies in the middle on a log scale.
constexpr double noise_distance_target = 32.0;

int component(const PIXEL_YC& p, int j)
{
    return j == 0 ? p.y : j == 1 ? p.cb : p.cr;
}

} // namespace

noise_estimate estimate_noise(const PIXEL_YC* const* frames, int count, std::int32_t w, std::int32_t h)
{
    noise_estimate e;
    if (count < 2 || w < 1 || h < 1)
        return e;
    // Blocks of a frame narrower than one are as much taller, so each still holds enough samples.
    const std::int32_t bw = std::min(block_side, w);
    const std::int32_t bh = std::min(h, std::max(block_side, (block_side * block_side + bw - 1) / bw));
    const std::int32_t nx = w / bw, ny = h / bh; // the few columns and rows beyond whole blocks are left out
    const std::size_t blocks = std::size_t(nx) * std::size_t(ny);
    const std::int64_t n = std::int64_t{bw} * bh;
    const double freedom = double(n > 1 ? n - 1 : 1);
    std::vector<std::int64_t> sum(blocks * 3), squares(blocks * 3);
    std::vector<double> spread(blocks);
    // Per pair and component: the variance of the frame differences in the still blocks.
    std::vector<double> variance[3];
    for (int p = 0; p + 1 < count; ++p) {
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(squares.begin(), squares.end(), 0);
        for (std::int32_t y = 0; y < ny * bh; ++y) {
            const PIXEL_YC* a = frames[p] + std::size_t(y) * std::size_t(w);
            const PIXEL_YC* b = frames[p + 1] + std::size_t(y) * std::size_t(w);
            const std::size_t row_blocks = std::size_t(y / bh) * std::size_t(nx);
            for (std::int32_t bx = 0; bx < nx; ++bx) {
                std::int64_t* s = &sum[(row_blocks + std::size_t(bx)) * 3];
                std::int64_t* q = &squares[(row_blocks + std::size_t(bx)) * 3];
                for (std::int32_t x = bx * bw; x < (bx + 1) * bw; ++x)
                    for (int j = 0; j < 3; ++j) {
                        const std::int64_t d = component(b[x], j) - component(a[x], j);
                        s[j] += d;
                        q[j] += d * d;
                    }
            }
        }
        for (int j = 0; j < 3; ++j) {
            // Deviations from the block's mean difference, so a change of brightness over a whole
            // block (a fade) counts not.
            for (std::size_t i = 0; i < blocks; ++i) {
                const double s = double(sum[i * 3 + std::size_t(j)]), q = double(squares[i * 3 + std::size_t(j)]);
                spread[i] = n > 1 ? q - s * s / double(n) : q;
            }
            const auto at = spread.begin() + std::ptrdiff_t(still_quantile * double(blocks - 1));
            std::nth_element(spread.begin(), at, spread.end());
            variance[j].push_back(*at / freedom);
        }
    }
    e.pairs = count - 1;
    for (int j = 0; j < 3; ++j) {
        // The median pair (the lower one of an even count): a cut or a flash changes a pair or
        // two, not most of them.
        const auto mid = variance[j].begin() + std::ptrdiff_t((variance[j].size() - 1) / 2);
        std::nth_element(variance[j].begin(), mid, variance[j].end());
        // A difference of two frames carries the noise of both: twice its variance.
        e.sigma[j] = std::sqrt(*mid / 2.0);
    }
    return e;
}

std::int32_t strength_for_noise(const noise_estimate& noise)
{
    const double pair_distance =
        2.0 * (noise.sigma[0] * noise.sigma[0] + noise.sigma[1] * noise.sigma[1] + noise.sigma[2] * noise.sigma[2]);
    if (!(pair_distance > noise_distance_target))
        return 0;
    const double shift = std::floor(std::log2(pair_distance / noise_distance_target) + 0.5);
    return static_cast<std::int32_t>(std::min(shift, 31.0));
}

strength_decision choose_strength(const PIXEL_YC* const* frames, int count, int window, std::int32_t w,
                                  std::int32_t h, std::int32_t module_default, std::int32_t low, std::int32_t high)
{
    if (count < window || count < 2)
        return {module_default, "the clip has " + std::to_string(count) + (count == 1 ? " frame" : " frames") +
                                    ", fewer than the " + std::to_string(window) +
                                    " the range spans, too few to judge its noise: strength " +
                                    std::to_string(module_default) + ", the module's default"};
    const noise_estimate noise = estimate_noise(frames, count, w, h);
    const std::int32_t strength = std::max(low, std::min(high, strength_for_noise(noise)));
    char sigma[32];
    std::snprintf(sigma, sizeof sigma, "%.1f", noise.luma_sigma_8bit());
    return {strength, "strength " + std::to_string(strength) + " chosen for noise of about " + sigma +
                          " (luma sigma, 8-bit units)"};
}

} // namespace kelvo::cli
