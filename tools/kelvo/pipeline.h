// kelvo's filter loop: input frames through module instances into the output, in order.
//
// The filter treats every pixel position on its own, so the rows y0..y1 of every window frame are
// themselves a valid window: in band mode the module is handed a band of rows as a frame of
// w x (y1 - y0) (the window images the band's rows of each frame, the destination the band's rows
// of the output frame), and a worker filters one band of several consecutive frames in a row, so
// that the band's rows of the window are fetched from memory about once and stay in cache while
// they serve each of those frames. Whole-frame mode is the editor's way: one call per frame with
// the whole image, in frame order, window images ending at a guard page.
//
// Each worker thread owns a module instance of its own (the first the module kelvo loaded, the
// others private copies), initialised and shut down as the editor does it, and called one call at
// a time under the requested SSE rounding mode. The main thread reads ahead and writes the
// filtered frames in order; memory holds the frames the tasks in flight need and no more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "tools/kelvo/frame_io.h"
#include "tools/kelvo/noise_estimate.h"
#include "tools/kelvo/sse_rounding.h"

namespace kelvo::cli {

struct pipeline_settings {
    std::int32_t threads = 1;
    bool whole_frames = true;
    std::int32_t band_height = 0;      // band mode: rows per call, a multiple of the reader's band_rows()
    std::int32_t frames_per_task = 1;  // band mode: consecutive frames a worker filters from one band
    std::int32_t reach = 0;            // frames before and after the current one the module reads
    std::int32_t pitch = 0;            // destination row pitch in pixels
    std::int32_t first = 0;            // output frames first .. first + count - 1
    std::optional<std::int64_t> count; // none: to the end of the input
    std::optional<rounding_mode> rounding; // set around func_proc (the processor has SSE)
};

// The module and what the stand-in for the editor answers it.
struct module_setup {
    const FILTER_DLL* table = nullptr; // the module kelvo loaded: the first worker's instance
    std::string path;                  // the file the other workers' instances are copied from
    std::int32_t strength = 0;
    std::int32_t range = 0;
    bool editing = false;
    std::set<std::int32_t> not_saved;
    // When set, the strength comes from the clip's first frames (up to 2 * reach + 1 of them, fewer
    // in a shorter clip, handed over by rows), measured on up to `threads` threads; called once
    // every instance has accepted the processor.
    std::function<std::int32_t(const frame_rows& first, int count, int threads)> strength_from;
};

// Takes the stand-in's log lines (and clears them) after every callback; only with one worker.
using call_log = std::function<void(std::vector<std::string>& lines)>;

// Filters the frames into the writer; `written(k)` after the k-th frame is written. Throws on any
// failure, having shut every initialised instance down; the writer is not committed.
void filter_frames(frame_reader& reader, frame_writer& writer, const pipeline_settings& settings,
                   const module_setup& module, const call_log& log,
                   const std::function<void(std::int64_t)>& written);

// Band mode's rows per call when none is asked for: as many as let the band's rows of the frames a
// task reads (2 * reach + frames_per_task) and of the destination share half of `cache` bytes, a
// multiple of `row_step`, at least one.
std::int32_t choose_band_height(std::int32_t width, std::int32_t height, std::int32_t reach,
                                std::int32_t frames_per_task, std::int32_t row_step, std::size_t cache);

} // namespace kelvo::cli
