#include "kelvo/pipeline/noise_estimate.h"
#include "kelvo/pipeline/noise_estimate_x86.h"
#include "kelvo/system/processor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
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
// neighbour weighs about 7/8 of the centre. Calibrated with scripts/quality_bench.sh: for every
// content, noise level and range there, the best strength of a sweep put this distance, as
// measured here, between 28 and 39 (strength 7 for noise of about 1.4, 10 for 4.1, 12 for 8.2 and
// 14 for 16.7, luma sigma in 8-bit steps), and the strengths either side of the best between 14
// and 20 and between 56 and 78: 32 lies in the middle on a log scale.
constexpr double noise_distance_target = 32.0;

// How the frame is cut into blocks: blocks of a frame narrower than one are as much taller, so
// each still holds enough samples; the few columns and rows beyond whole blocks are left out.
struct block_grid {
    std::int32_t bw, bh, nx, ny;
    std::size_t blocks() const { return std::size_t(nx) * std::size_t(ny); }
    std::int64_t samples() const { return std::int64_t{bw} * bh; }
};

block_grid grid_of(std::int32_t w, std::int32_t h)
{
    const std::int32_t bw = std::min(block_side, w);
    const std::int32_t bh = std::min(h, std::max(block_side, (block_side * block_side + bw - 1) / bw));
    return {bw, bh, w / bw, h / bh};
}

// The sums of the differences b - a of one block (its top-left pixels a and b) and of their
// squares, per component: the plain way.
void block_sums(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, const block_grid& g, std::int64_t (&s)[3],
                std::uint64_t (&q)[3])
{
    std::int32_t s0 = 0, s1 = 0, s2 = 0;
    std::uint64_t q0 = 0, q1 = 0, q2 = 0;
    for (std::int32_t y = 0; y < g.bh; ++y) {
        const PIXEL_YC* pa = a + std::size_t(y) * std::size_t(w);
        const PIXEL_YC* pb = b + std::size_t(y) * std::size_t(w);
        for (std::int32_t x = 0; x < g.bw; ++x) {
            const std::int32_t d0 = pb[x].y - pa[x].y, d1 = pb[x].cb - pa[x].cb, d2 = pb[x].cr - pa[x].cr;
            s0 += d0;
            s1 += d1;
            s2 += d2;
            // |d| < 2^16, so d * d computed modulo 2^32 is exact.
            q0 += std::uint32_t(d0) * std::uint32_t(d0);
            q1 += std::uint32_t(d1) * std::uint32_t(d1);
            q2 += std::uint32_t(d2) * std::uint32_t(d2);
        }
    }
    s[0] = s0, s[1] = s1, s[2] = s2;
    q[0] = q0, q[1] = q1, q[2] = q2;
}

// The spread of the differences b - a in each block of one row of blocks, per component: the sum
// of the squared deviations from the block's mean difference, so a change of brightness over a
// whole block (a fade) counts not. `a` and `b` hold the block row's bh rows of w pixels;
// spread[j][bx] receives component j of block bx. Exact: the differences' sums fit 32 bits (at
// most 2^16 * 271 in magnitude), each square fits 32 bits unsigned, their sums 64 bits, and the
// spread is computed from those integers as doubles, as a whole-frame pass would.
void block_row_spreads(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, const block_grid& g,
                       double* const spread[3], bool vector_code)
{
    const double n = double(g.samples());
    for (std::int32_t bx = 0; bx < g.nx; ++bx) {
        std::int64_t sums[3];
        std::uint64_t squares[3];
        const std::size_t at = std::size_t(bx) * std::size_t(g.bw);
        if (vector_code && g.bw == block_side && host_processor().avx2)
            block_sums_avx2(a + at, b + at, w, g.bh, sums, squares);
        else
            block_sums(a + at, b + at, w, g, sums, squares);
        for (int j = 0; j < 3; ++j) {
            const double sd = double(sums[j]), qd = double(squares[j]);
            spread[j][bx] = g.samples() > 1 ? qd - sd * sd / n : qd;
        }
    }
}

// Per pair and component, the variance of the frame differences in the still blocks; of the pairs
// the median. `spread` holds, for pair p and component j, the blocks' spreads at
// spread[(p * 3 + j) * blocks ...]; it is reordered.
noise_estimate estimate_from_spreads(std::vector<double>& spread, int pairs, const block_grid& g)
{
    noise_estimate e;
    const std::size_t blocks = g.blocks();
    const std::int64_t n = g.samples();
    const double freedom = double(n > 1 ? n - 1 : 1);
    std::vector<double> variance[3];
    for (int p = 0; p < pairs; ++p)
        for (int j = 0; j < 3; ++j) {
            const auto first = spread.begin() + std::ptrdiff_t((std::size_t(p) * 3 + std::size_t(j)) * blocks);
            const auto at = first + std::ptrdiff_t(still_quantile * double(blocks - 1));
            std::nth_element(first, at, first + std::ptrdiff_t(blocks));
            variance[j].push_back(*at / freedom);
        }
    e.pairs = pairs;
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

// Frames held whole.
frame_rows rows_of(const PIXEL_YC* const* frames, std::int32_t w)
{
    return [frames, w](int k, std::int32_t y0, std::int32_t, PIXEL_YC*) {
        return frames[k] + std::size_t(y0) * std::size_t(w);
    };
}

// Frames held whole are measured on the calling thread.
void on_this_thread(const std::function<void()>& work)
{
    work();
}

} // namespace

bool estimate_has_vector_code()
{
    return host_processor().avx2;
}

noise_estimate estimate_noise(const frame_rows& rows, int count, std::int32_t w, std::int32_t h,
                              const run_on_threads& run, bool vector_code)
{
    if (count < 2 || w < 1 || h < 1)
        return {};
    const block_grid g = grid_of(w, h);
    const std::size_t blocks = g.blocks();
    const int pairs = count - 1;
    std::vector<double> spread(blocks * std::size_t(pairs) * 3);
    // Rows of blocks handed out in turn: each thread takes the next and walks that band of rows
    // along the frames, two at a time in its own scratch (a band of two 1080p frames is about half
    // a megabyte, in cache), filling each pair's spreads.
    std::atomic<std::int32_t> next{0};
    std::mutex fault_mutex;
    std::exception_ptr fault;
    auto work = [&] {
        try {
            const std::size_t band = (std::size_t(g.bh) + frame_rows_spare) * std::size_t(w);
            // Written before it is read: no need to clear it first.
            const std::unique_ptr<PIXEL_YC[]> scratch(new PIXEL_YC[2 * band]);
            for (std::int32_t r; (r = next++) < g.ny;) {
                const PIXEL_YC* previous = rows(0, r * g.bh, (r + 1) * g.bh, scratch.get());
                for (int k = 1; k < count; ++k) {
                    const PIXEL_YC* current =
                        rows(k, r * g.bh, (r + 1) * g.bh, scratch.get() + band * std::size_t(k % 2));
                    double* out[3];
                    for (int j = 0; j < 3; ++j)
                        out[j] = spread.data() + (std::size_t(k - 1) * 3 + std::size_t(j)) * blocks +
                                 std::size_t(r) * std::size_t(g.nx);
                    block_row_spreads(previous, current, w, g, out, vector_code);
                    previous = current;
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(fault_mutex);
            if (!fault)
                fault = std::current_exception();
            next = g.ny; // the others stop at their next row
        }
    };
    run(work);
    if (fault)
        std::rethrow_exception(fault);
    return estimate_from_spreads(spread, pairs, g);
}

noise_estimate estimate_noise(const PIXEL_YC* const* frames, int count, std::int32_t w, std::int32_t h)
{
    return estimate_noise(rows_of(frames, w), count, w, h, on_this_thread);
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

strength_decision choose_strength(const frame_rows& rows, int count, const run_on_threads& run, int window,
                                  std::int32_t w, std::int32_t h, std::int32_t module_default, std::int32_t low,
                                  std::int32_t high)
{
    if (count < window || count < 2)
        return {module_default, "the clip has " + std::to_string(count) + (count == 1 ? " frame" : " frames") +
                                    ", fewer than the " + std::to_string(window) +
                                    " the range spans, too few to judge its noise: strength " +
                                    std::to_string(module_default) + ", the module's default"};
    const noise_estimate noise = estimate_noise(rows, count, w, h, run);
    const std::int32_t strength = std::max(low, std::min(high, strength_for_noise(noise)));
    char sigma[32];
    std::snprintf(sigma, sizeof sigma, "%.1f", noise.luma_sigma_8bit());
    return {strength, "strength " + std::to_string(strength) + " chosen for noise of about " + sigma +
                          " (luma sigma, 8-bit units)"};
}

strength_decision choose_strength(const PIXEL_YC* const* frames, int count, int window, std::int32_t w,
                                  std::int32_t h, std::int32_t module_default, std::int32_t low, std::int32_t high)
{
    return choose_strength(
        rows_of(frames, w),
        count, on_this_thread, window, w, h, module_default, low, high);
}

} // namespace kelvo::cli
