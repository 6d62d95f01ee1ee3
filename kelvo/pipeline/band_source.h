// Where a worker's band of rows of each window frame comes from, as the editor's pixels.
//
// Two sources, one interface: held pixels (the window holds every frame converted whole as it is
// read, and a band is a pointer into it: the editor's way, and raw frames) and a converting ring
// (the window holds samples alone, and each worker converts its band of the frames around the
// current one into a ring of 2 * reach + 1 band images, in its cache, as it slides along them).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/host_records.h"
#include "kelvo/pipeline/frame_window.h"
#include "kelvo/streams/frame_io.h"

namespace kelvo::pipeline {

// One worker's band images for its current task.
class band_images {
public:
    virtual ~band_images() = default;

    // A task's band of rows y0..y1-1 of `sources` (the frames its window spans, in order).
    virtual void start(const std::vector<const held_frame*>& sources, std::int32_t y0, std::int32_t y1) = 0;

    // Makes the images of the sources within `reach` of source `centre` available.
    virtual void centre_on(std::size_t centre) = 0;

    // The sources whose images are available: first() .. end() - 1.
    std::size_t first() const { return first_; }
    std::size_t end() const { return end_; }
    const PIXEL_YC* image(std::size_t source) const { return images_[source]; }

protected:
    std::vector<const PIXEL_YC*> images_; // one a source, its band's first row; rows `width` apart
    std::size_t first_ = 0;
    std::size_t end_ = 0;
};

class band_source {
public:
    virtual ~band_source() = default;

    // What the frame window must hold for this source.
    virtual frame_window::layout layout() const = 0;

    // Band images for one worker, for bands of at most `band_height` rows.
    virtual std::unique_ptr<band_images> for_worker() const = 0;

    // Rows y0..y1-1 of a held frame, rows of `width` packed: a pointer into the frame where it
    // holds pixels, else converted into `scratch`, which has room for y1 - y0 + rows_spare rows
    // (the conversion starts and ends on a chroma row).
    virtual const PIXEL_YC* rows(const held_frame& frame, std::int32_t y0, std::int32_t y1,
                                 PIXEL_YC* scratch) const = 0;
    static constexpr std::int32_t rows_spare = 8;
};

// The window holds pixels, in `layout` (guarded or staggered).
std::unique_ptr<band_source> held_pixels(streams::frame_size size, frame_window::layout layout);

// The window holds samples; bands of at most `band_height` rows convert with `codec`.
std::unique_ptr<band_source> converting_ring(const streams::row_codec& codec, streams::frame_size size,
                                             std::int32_t band_height, std::int32_t reach);

} // namespace kelvo::pipeline
