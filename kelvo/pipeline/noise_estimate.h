// --strength auto: the clip's temporal noise, measured on its first frames, and the strength that
// averages such noise while leaving changes beyond it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/host_records.h"

namespace kelvo::cli {

struct noise_estimate {
    int pairs = 0;            // consecutive frame pairs compared; 0: too few frames to judge
    double sigma[3] = {};     // y, cb, cr: the noise's standard deviation in the editor's units

    // The luma sigma in 8-bit studio-range steps (the editor's 4096 is 219 of them).
    double luma_sigma_8bit() const { return sigma[0] * 219.0 / 4096.0; }
};

// The noise of `count` consecutive frames (w x h, rows packed). Differences of consecutive frames
// are taken in blocks of 16 x 16 pixels; for each pair a low quantile of the blocks' spread
// counts, so the blocks where the picture moves or changes do not, as long as a fifth of the
// picture stays still; of the pairs the median counts, so a cut or a flash does not either.
noise_estimate estimate_noise(const PIXEL_YC* const* frames, int count, std::int32_t w, std::int32_t h);

// Rows y0..y1-1 of frame k (0 .. count - 1) in the editor's pixels, rows of w packed: where they
// are held as such, a pointer into them; else converted into `scratch`, which has room for
// y1 - y0 + frame_rows_spare rows (for a conversion that must start and end on a chroma row).
using frame_rows = std::function<const PIXEL_YC*(int k, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch)>;
constexpr std::int32_t frame_rows_spare = 8;

// Runs `work` on several threads at once (the calling thread may be one of them) and returns once
// every one has returned.
using run_on_threads = std::function<void(const std::function<void()>& work)>;

// The same from frames handed over a band of rows at a time, each band in cache while it is used,
// on the threads `run` gives it (the answer is the same for any number). Blocks are summed with
// AVX2 where the processor has it, the same integers as the plain code's; `vector_code` false (for
// tests) keeps to the plain code.
noise_estimate estimate_noise(const frame_rows& rows, int count, std::int32_t w, std::int32_t h,
                              const run_on_threads& run, bool vector_code = true);

// Whether estimate_noise has vector code on this processor.
bool estimate_has_vector_code();

// The strength (0..31) for that noise: the shift that brings the squared distance of two noisy
// samples of one still pixel to a small fraction of 256, so such neighbours weigh nearly as much
// as the centre, while a change several times the noise still gets no weight.
std::int32_t strength_for_noise(const noise_estimate& noise);

struct strength_decision {
    std::int32_t strength;
    std::string message; // one line without a newline, for standard error and the trace
};

// Auto's whole decision for a clip whose first `count` frames are given, `window` being the
// frames the range spans: the strength for their noise, clamped to the module's limits
// low..high, or, when the clip is shorter than the window, the module's default.
strength_decision choose_strength(const PIXEL_YC* const* frames, int count, int window, std::int32_t w,
                                  std::int32_t h, std::int32_t module_default, std::int32_t low, std::int32_t high);
strength_decision choose_strength(const frame_rows& rows, int count, const run_on_threads& run, int window,
                                  std::int32_t w, std::int32_t h, std::int32_t module_default, std::int32_t low,
                                  std::int32_t high);

} // namespace kelvo::cli
