// --strength auto: the clip's temporal noise, measured on pairs of its frames, and the strength that
// averages such noise while leaving changes beyond it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host_records.h"

namespace kelvo::pipeline {

// What one pair of frames says about the noise. Differences of the two frames are taken in blocks
// of 16 x 16 pixels. A block where either frame sits at black or at a saturated colour (a quarter
// of a component's samples at or beyond the ends of the studio range: black, white, or the chroma's
// limits) is left out, since the noise there is clipped away: fades, black lead-ins, letterbox
// bars. Of the blocks left, a low quantile of their spread counts, so the blocks where the picture
// moves or changes do not, as long as a fifth of the picture stays still. A pair says nothing when
// no block left differs at all: a repeated frame, or two frames at black.
struct pair_noise {
    bool informative = false;
    double variance[3] = {}; // y, cb, cr: the variance of the differences in the still blocks
};

struct noise_estimate {
    int pairs = 0;        // informative pairs; 0: no noise to judge by
    int tried = 0;        // pairs compared
    double sigma[3] = {}; // y, cb, cr: the noise's standard deviation in the editor's units

    // The luma sigma in 8-bit studio-range steps (the editor's 4096 is 219 of them).
    double luma_sigma_8bit() const { return sigma[0] * 219.0 / 4096.0; }
};

// Rows y0..y1-1 of frame k in the editor's pixels, rows of w packed: where they are held as such,
// a pointer into them; else converted into `scratch`, which has room for y1 - y0 +
// frame_rows_spare rows (for a conversion that must start and end on a chroma row).
using frame_rows = std::function<const PIXEL_YC*(int k, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch)>;
constexpr std::int32_t frame_rows_spare = 8;

// Runs `work` on several threads at once (the calling thread may be one of them) and returns once
// every one has returned.
using run_on_threads = std::function<void(const std::function<void()>& work)>;

// Frames 0 and 1 of `rows` (w x h) as a pair, a band of rows at a time, each band in cache while it
// is used, on the threads `run` gives it (the answer is the same for any number). Blocks are summed
// with AVX2 where the processor has it, the same integers as the plain code's; `vector_code` false
// (for tests) keeps to the plain code.
pair_noise measure_pair(const frame_rows& rows, std::int32_t w, std::int32_t h, const run_on_threads& run,
                        bool vector_code = true);

// The noise of the informative pairs: per component the variance of the pair two thirds of the way
// up, a difference of two frames carrying the noise of both. A cut or a flash raises a pair or two;
// a fade, a quiet opening or a dark scene, with less noise, lowers some: neither decides unless it
// holds a third of the pairs, or two thirds.
noise_estimate combine_pairs(const std::vector<pair_noise>& pairs);

// The noise of `count` consecutive frames, as pairs 0-1, 1-2, ...: from frames held whole (on the
// calling thread), or from frames handed over a band of rows at a time (on the threads of `run`).
noise_estimate estimate_noise(const PIXEL_YC* const* frames, int count, std::int32_t w, std::int32_t h);
noise_estimate estimate_noise(const frame_rows& rows, int count, std::int32_t w, std::int32_t h,
                              const run_on_threads& run, bool vector_code = true);

// Whether measure_pair has vector code on this processor.
bool estimate_has_vector_code();

// The strength (0..31) for that noise: the shift that brings the squared distance of two noisy
// samples of one still pixel to a small fraction of 256, so such neighbours weigh nearly as much
// as the centre, while a change several times the noise still gets no weight.
std::int32_t strength_for_noise(const noise_estimate& noise);

struct strength_decision {
    std::int32_t strength;
    std::string message; // one line without a newline, for standard error and the trace
};

// Auto's decision for the noise measured, `where` telling the frames it was measured on ("spread
// over the clip's 300 frames"): the strength for it, clamped to the module's limits low..high; or,
// where no pair was informative, the module's default, and why.
strength_decision choose_strength(const noise_estimate& noise, const std::string& where, std::int32_t module_default,
                                  std::int32_t low, std::int32_t high);

// The decision for a clip too short to judge: `count` frames, fewer than the `window` the range
// spans.
strength_decision too_short_to_judge(std::int64_t count, int window, std::int32_t module_default);

// The whole decision for a clip of `count` frames held whole, `window` being the frames the range
// spans: too short to judge, or the strength for the noise of its consecutive pairs.
strength_decision choose_strength(const PIXEL_YC* const* frames, int count, int window, std::int32_t w,
                                  std::int32_t h, std::int32_t module_default, std::int32_t low, std::int32_t high);

} // namespace kelvo::pipeline
