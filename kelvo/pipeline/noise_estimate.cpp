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

namespace kelvo::pipeline {
namespace {

constexpr std::int32_t block_side = 16;

// The block sums' vector code on `cpu`: none where it lacks AVX2.
using block_sums_fn = void (*)(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, std::int32_t bh,
                               block_totals& t);
block_sums_fn vector_block_sums_for([[maybe_unused]] const system::processor& cpu)
{
#if KELVO_X86_VECTORS
    if (cpu.avx2)
        return block_sums_avx2;
#endif
    return nullptr;
}

// Chosen once, at start, from this processor's one description.
const block_sums_fn vector_block_sums = vector_block_sums_for(system::this_processor());

// The fraction of the blocks counted, in order of their spread, at which the noise is read: low
// enough that moving blocks (which only add spread) do not count while a fifth of the picture is
// still, high enough that a few blocks where the noise is partly clipped near black or a saturated
// colour do not decide alone.
constexpr double still_quantile = 0.2;

// Auto's aim for the shifted squared distance of two noisy samples of one still pixel (2 sigma^2
// summed over the components): about an eighth of the 256 at which a neighbour stops counting, so
// such a neighbour weighs about 7/8 of the centre. Calibrated with scripts/quality_bench.sh: for
// every content, noise level and range there (noise equal in the three components), the best
// strength of a sweep put this distance, as measured here, between 28 and 39 (strength 7 for noise
// of about 1.4, 10 for 4.1, 12 for 8.2 and 14 for 16.7, luma sigma in 8-bit steps); on the footage
// shapes there (camera-like noise, stronger in luma than in chroma) it put it at 22 (strength 11 for
// 6.4), which a target of 32 rounded down to 10. 29.5 rounds all of them to the best: 22 and 39
// lie 0.42 and 0.40 steps from it.
constexpr double noise_distance_target = 29.5;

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

// The ends of the studio range in the editor's units (8-bit 16 and 235 for luma, 16 and 240 for
// chroma): a sample at or beyond them may be clipped there.
constexpr std::int32_t luma_black = 0, luma_white = 4096, chroma_end = 2048;

bool at_an_end(std::int32_t v, int component)
{
    return component == 0 ? v <= luma_black || v >= luma_white : v <= -chroma_end || v >= chroma_end;
}

// The sums of the differences b - a of one block (its top-left pixels a and b), of their squares,
// and the samples of a and of b at an end of the range, per component: the plain way.
void block_sums(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, const block_grid& g, block_totals& t)
{
    std::int32_t s0 = 0, s1 = 0, s2 = 0;
    std::uint64_t q0 = 0, q1 = 0, q2 = 0;
    std::int32_t ends[2][3] = {};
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
            ends[0][0] += at_an_end(pa[x].y, 0), ends[0][1] += at_an_end(pa[x].cb, 1), ends[0][2] += at_an_end(pa[x].cr, 2);
            ends[1][0] += at_an_end(pb[x].y, 0), ends[1][1] += at_an_end(pb[x].cb, 1), ends[1][2] += at_an_end(pb[x].cr, 2);
        }
    }
    t.sum[0] = s0, t.sum[1] = s1, t.sum[2] = s2;
    t.squares[0] = q0, t.squares[1] = q1, t.squares[2] = q2;
    for (int f = 0; f < 2; ++f)
        for (int j = 0; j < 3; ++j)
            t.ends[f][j] = ends[f][j];
}

// What a block of a pair says.
enum class block_kind : unsigned char {
    clipped, // at black or at a saturated colour in either frame: left out
    same,    // equal in both frames
    differs,
};

// The spread of the differences b - a in each block of one row of blocks, per component: the sum
// of the squared deviations from the block's mean difference, so a change of brightness over a
// whole block (a fade) counts not; and each block's kind. `a` and `b` hold the block row's bh rows
// of w pixels; spread[j][bx] receives component j of block bx, kind[bx] its kind. Exact: the
// differences' sums fit 32 bits (at most 2^16 * 271 in magnitude), each square fits 32 bits
// unsigned, their sums 64 bits, and the spread is computed from those integers as doubles, as a
// whole-frame pass would.
void block_row_spreads(const PIXEL_YC* a, const PIXEL_YC* b, std::int32_t w, const block_grid& g,
                       double* const spread[3], block_kind* kind, bool vector_code)
{
    const double n = double(g.samples());
    for (std::int32_t bx = 0; bx < g.nx; ++bx) {
        block_totals t;
        const std::size_t at = std::size_t(bx) * std::size_t(g.bw);
        if (vector_code && g.bw == block_side && vector_block_sums != nullptr)
            vector_block_sums(a + at, b + at, w, g.bh, t);
        else
            block_sums(a + at, b + at, w, g, t);
        bool clipped = false;
        for (int f = 0; f < 2; ++f)
            for (int j = 0; j < 3; ++j)
                clipped = clipped || 4 * std::int64_t{t.ends[f][j]} >= g.samples();
        kind[bx] = clipped ? block_kind::clipped
                   : (t.squares[0] | t.squares[1] | t.squares[2]) == 0 ? block_kind::same
                                                                       : block_kind::differs;
        for (int j = 0; j < 3; ++j) {
            const double sd = double(t.sum[j]), qd = double(t.squares[j]);
            spread[j][bx] = g.samples() > 1 ? qd - sd * sd / n : qd;
        }
    }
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
    return vector_block_sums != nullptr;
}

pair_noise measure_pair(const frame_rows& rows, std::int32_t w, std::int32_t h, const run_on_threads& run,
                        bool vector_code)
{
    if (w < 1 || h < 1)
        return {};
    const block_grid g = grid_of(w, h);
    const std::size_t blocks = g.blocks();
    std::vector<double> spread(blocks * 3);
    std::vector<block_kind> kind(blocks);
    // Rows of blocks handed out in turn: each thread takes the next and converts that band of both
    // frames into its own scratch (a band of two 1080p frames is about half a megabyte, in cache).
    std::atomic<std::int32_t> next{0};
    std::mutex fault_mutex;
    std::exception_ptr fault;
    auto work = [&] {
        try {
            const std::size_t band = (std::size_t(g.bh) + frame_rows_spare) * std::size_t(w);
            // Written before it is read: no need to clear it first.
            const std::unique_ptr<PIXEL_YC[]> scratch(new PIXEL_YC[2 * band]);
            for (std::int32_t r; (r = next++) < g.ny;) {
                const PIXEL_YC* a = rows(0, r * g.bh, (r + 1) * g.bh, scratch.get());
                const PIXEL_YC* b = rows(1, r * g.bh, (r + 1) * g.bh, scratch.get() + band);
                const std::size_t first = std::size_t(r) * std::size_t(g.nx);
                double* out[3];
                for (std::size_t j = 0; j < 3; ++j)
                    out[j] = spread.data() + j * blocks + first;
                block_row_spreads(a, b, w, g, out, kind.data() + first, vector_code);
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

    pair_noise p;
    std::vector<double> used;
    used.reserve(blocks);
    const std::int64_t n = g.samples();
    const double freedom = double(n > 1 ? n - 1 : 1);
    for (std::size_t j = 0; j < 3; ++j) {
        used.clear();
        for (std::size_t i = 0; i < blocks; ++i)
            if (kind[i] != block_kind::clipped) {
                used.push_back(spread[j * blocks + i]);
                p.informative = p.informative || kind[i] == block_kind::differs;
            }
        if (used.empty())
            return {};
        const auto at = used.begin() + std::ptrdiff_t(still_quantile * double(used.size() - 1));
        std::nth_element(used.begin(), at, used.end());
        p.variance[j] = *at / freedom;
    }
    if (!p.informative)
        return {};
    return p;
}

noise_estimate combine_pairs(const std::vector<pair_noise>& pairs)
{
    noise_estimate e;
    e.tried = static_cast<int>(pairs.size());
    std::vector<double> variance[3];
    for (const pair_noise& p : pairs)
        if (p.informative)
            for (int j = 0; j < 3; ++j)
                variance[j].push_back(p.variance[j]);
    e.pairs = static_cast<int>(variance[0].size());
    if (e.pairs == 0)
        return e;
    for (int j = 0; j < 3; ++j) {
        // The pair two thirds of the way up, rounded down.
        const auto at = variance[j].begin() + std::ptrdiff_t((variance[j].size() - 1) * 2 / 3);
        std::nth_element(variance[j].begin(), at, variance[j].end());
        // A difference of two frames carries the noise of both: twice its variance.
        e.sigma[j] = std::sqrt(*at / 2.0);
    }
    return e;
}

noise_estimate estimate_noise(const frame_rows& rows, int count, std::int32_t w, std::int32_t h,
                              const run_on_threads& run, bool vector_code)
{
    std::vector<pair_noise> pairs;
    for (int k = 0; k + 1 < count; ++k) {
        const frame_rows pair = [&rows, k](int f, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch) {
            return rows(k + f, y0, y1, scratch);
        };
        pairs.push_back(measure_pair(pair, w, h, run, vector_code));
    }
    return combine_pairs(pairs);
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

strength_decision choose_strength(const noise_estimate& noise, const std::string& where, std::int32_t module_default,
                                  std::int32_t low, std::int32_t high)
{
    const std::string pairs = std::to_string(noise.pairs) + (noise.pairs == 1 ? " pair" : " pairs");
    if (noise.pairs == 0)
        return {module_default,
                "strength " + std::to_string(module_default) + ", the module's default: no noise to measure in the " +
                    std::to_string(noise.tried) + (noise.tried == 1 ? " pair" : " pairs") + " of frames compared (" +
                    where + "), each two equal frames or differing only where the picture is black or saturated"};
    const std::int32_t strength = std::max(low, std::min(high, strength_for_noise(noise)));
    char sigma[32];
    std::snprintf(sigma, sizeof sigma, "%.1f", noise.luma_sigma_8bit());
    return {strength, "strength " + std::to_string(strength) + " chosen for noise of about " + sigma +
                          " (luma sigma, 8-bit units), measured on " + pairs + " of frames " + where};
}

strength_decision too_short_to_judge(std::int64_t count, int window, std::int32_t module_default)
{
    return {module_default, "the clip has " + std::to_string(count) + (count == 1 ? " frame" : " frames") +
                                ", fewer than the " + std::to_string(window) +
                                " the range spans, too few to judge its noise: strength " +
                                std::to_string(module_default) + ", the module's default"};
}

strength_decision choose_strength(const PIXEL_YC* const* frames, int count, int window, std::int32_t w,
                                  std::int32_t h, std::int32_t module_default, std::int32_t low, std::int32_t high)
{
    if (count < window || count < 2)
        return too_short_to_judge(count, window, module_default);
    return choose_strength(estimate_noise(frames, count, w, h),
                           "among its " + std::to_string(count) + " frames", module_default, low, high);
}

} // namespace kelvo::pipeline
