// --strength auto on a clip: which of its frames the noise is measured on. Where the input is a
// file that can be read anywhere, pairs spread over its whole length, so that a fade, a black
// lead-in or a quiet opening does not decide alone; else (a pipe) its first frames, read ahead
// within a bound and held for filtering.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo/pipeline/noise_estimate.h"
#include "kelvo/pipeline/read_ahead.h"
#include "kelvo/streams/frame_io.h"

namespace kelvo::pipeline {

// Where the input can be read anywhere: up to this many places spread evenly over the clip, and at
// each the first informative pair of consecutive frames among this many.
constexpr int spread_places = 24;
constexpr int tries_per_place = 4;

// Where it cannot: frames read ahead until this many informative pairs are found, at most this
// many frames, and no more than this many bytes of them (the stream's own samples), but always
// the frames the range spans (which filtering holds anyway). At 1080p 8-bit 4:2:0 that is 64
// frames, 199 MB; at 3840x2160 16-bit 4:2:0 21 frames, 523 MB; at 3840x2160 16-bit 4:4:4 the 10
// that 512 MiB hold, or the window when it is more (15 at range 7, 746 MB). Held as samples, the
// same in band mode and with whole frames, which convert them only once they are filtered.
constexpr int read_ahead_pairs_wanted = 48;
constexpr int read_ahead_frames = 64;
constexpr std::size_t read_ahead_bytes = std::size_t{512} << 20;

// The frames a read-ahead may hold for frames of `frame_bytes` (the stream's samples), `window`
// being the frames the range spans.
int read_ahead_limit(std::size_t frame_bytes, int window);

struct clip_limits {
    int window;                  // the frames the range spans: a shorter clip is too short to judge
    std::int32_t module_default; // the module's default strength and its limits
    std::int32_t low, high;
};

// Auto's decision for the clip `input` reads: from pairs spread over it where `sampler` (made by
// the reader, null where it has none) reads it anywhere, else from the first frames, which it
// reads ahead and leaves held in `input` for filtering. The pairs are measured on the threads `run` gives. The same decision whatever part of
// the clip is filtered and however it is filtered. No decision (a clip of no frames): strength
// low, empty message.
strength_decision choose_clip_strength(read_ahead_reader& input, streams::frame_sampler* sampler,
                                       const run_on_threads& run, const clip_limits& limits);

} // namespace kelvo::pipeline
