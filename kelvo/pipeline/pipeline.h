// kelvo's filter loop: the scheduler that takes input frames through the module instances into the
// output, in order.
//
// The filter treats every pixel position on its own, so the rows y0..y1 of every window frame are
// themselves a valid window: the module is handed a band of rows as a frame of w x (y1 - y0) (the
// window images the band's rows of each frame, from the band source; the destination the band's
// rows of the output frame), and a worker filters one band of several consecutive frames in a
// row, so that the band's rows of the window are fetched from memory about once and stay in cache
// while they serve each of those frames. A band of the whole height is the editor's way: one call
// per frame with the whole image.
//
// Frames go in groups of consecutive output frames, each cut into bands: a task is one band of
// one group. Worker i runs its tasks on instance i of the pool, into a destination of its own,
// and converts each filtered band straight back into the output frame's samples; the main thread
// reads ahead into the window and writes the filtered frames in order; memory holds the frames
// the tasks in flight need and no more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "kelvo/pipeline/band_source.h"
#include "kelvo/pipeline/frame_window.h"
#include "kelvo/pipeline/instance_pool.h"
#include "kelvo/streams/frame_io.h"
#include "kelvo/system/worker_pool.h"

namespace kelvo::pipeline {

struct pipeline_settings {
    std::int32_t band_height = 0;      // rows per call: the height for whole frames
    std::int32_t frames_per_task = 1;  // consecutive frames a worker filters from one band
    std::int32_t reach = 0;            // frames before and after the current one the module reads
    std::int32_t pitch = 0;            // destination row pitch in pixels
    std::int32_t first = 0;            // output frames first .. first + count - 1
    std::optional<std::int64_t> count; // none: to the end of the input
};

// Filters the window's frames, from the first output frame on, into the writer: worker thread i
// with instance i of the pool; `written(k)` after the k-th frame is written. Throws on any failure; the
// writer is not committed.
void filter_frames(frame_window& window, const band_source& source, instance_pool& pool, system::worker_pool& threads,
                   const streams::row_codec& codec, streams::frame_writer& writer, const pipeline_settings& settings,
                   const std::function<void(std::int64_t)>& written);

// Rows per call when none is asked for: as many as let the band's rows of the frames a task reads
// (2 * reach + frames_per_task) and of the destination share half of `cache` bytes, a multiple of
// `row_step`, at least one.
std::int32_t choose_band_height(std::int32_t width, std::int32_t height, std::int32_t reach,
                                std::int32_t frames_per_task, std::int32_t row_step, std::size_t cache);

} // namespace kelvo::pipeline
