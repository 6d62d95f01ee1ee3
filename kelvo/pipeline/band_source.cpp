/*
 * Gives each worker pointers to its band of rows in the frames its window spans, either straight
 * into frames held as pixels or into images converted on demand. A band_source makes one
 * band_images per worker; the worker calls start for a task, then centre_on as it moves along, and
 * reads the images from first() to end() - 1. The ring's buffers belong to the worker's own
 * object, so no image is written by two workers. Single requests through rows bypass that cycle
 * and convert, where needed, into the caller's scratch.
 */
#include "kelvo/pipeline/band_source.h"

#include <algorithm>

#include "standin/guarded_buffer.h"

namespace kelvo::pipeline {
namespace {

class held_images : public band_images {
public:
    explicit held_images(std::int32_t width) : width_(width) {}

    // All pointers are ready at once: with y0 = 16 and a width of 720 each one skips 11520 pixels.
    // The whole list is thus available from the start, which is why centre_on has nothing to do.
    void start(const std::vector<const held_frame*>& sources, std::int32_t y0, std::int32_t) override
    {
        images_.clear();
        for (const held_frame* f : sources)
            images_.push_back(f->data() + static_cast<std::size_t>(y0) * static_cast<std::size_t>(width_));
        first_ = 0;
        end_ = images_.size();
    }

    void centre_on(std::size_t) override {}

private:
    std::int32_t width_;
};

class held_source : public band_source {
public:
    held_source(streams::frame_size size, frame_window::layout layout) : size_(size), layout_(layout) {}

    frame_window::layout layout() const override { return layout_; }
    std::unique_ptr<band_images> for_worker() const override { return std::make_unique<held_images>(size_.width); }
    const PIXEL_YC* rows(const held_frame& frame, std::int32_t y0, std::int32_t, PIXEL_YC*) const override
    {
        return frame.data() + static_cast<std::size_t>(y0) * static_cast<std::size_t>(size_.width);
    }

private:
    streams::frame_size size_;
    frame_window::layout layout_;
};

class ring_images : public band_images {
public:
    ring_images(const streams::row_codec& codec, streams::frame_size size, std::int32_t band_height, std::int32_t reach)
        : codec_(codec), width_(size.width), reach_(static_cast<std::size_t>(reach))
    {
        const std::size_t band_bytes =
            static_cast<std::size_t>(band_height) * static_cast<std::size_t>(size.width) * sizeof(PIXEL_YC);
        // A window of reach frames on both sides plus the centre fills the ring exactly, so no two
        // sources of one window share a slot.
        for (std::size_t i = 0; i < 2 * reach_ + 1; ++i)
            ring_.emplace_back(band_bytes, staggered_slack(i));
    }

    void start(const std::vector<const held_frame*>& sources, std::int32_t y0, std::int32_t y1) override
    {
        // Keeps the address, not a copy: the vector must live unchanged until the task's last
        // centre_on. Resetting end_ below makes whatever the slots still hold from the previous
        // task count as unconverted.
        sources_ = &sources;
        y0_ = y0;
        y1_ = y1;
        images_.assign(sources.size(), nullptr);
        first_ = 0;
        end_ = 0;
    }

    // Converts each source once as the task slides along its frames, while its rows are in
    // cache: a long task thus converts each frame's band about once, in a ring that stays in
    // cache whatever the task's length.
    void centre_on(std::size_t centre) override
    {
        // With reach 2 the ring has 5 slots: centre 4 needs sources 2 to 6, and source 6 goes into
        // slot 1 over source 1. Centres must not go back within a task, since earlier images may
        // be overwritten and end_ would keep them from being converted again.
        const std::size_t end = std::min(centre + reach_ + 1, sources_->size());
        first_ = centre >= reach_ ? centre - reach_ : 0;
        for (std::size_t i = std::max(end_, first_); i < end; ++i) {
            // Slot i mod ring held source i - ring, which no frame from here on reads.
            auto* image = static_cast<PIXEL_YC*>(ring_[i % ring_.size()].data());
            // The band's limits reach the codec as given, without the rounding that rows() does.
            codec_.to_yc_rows(*(*sources_)[i]->samples, y0_, y1_, image, width_);
            images_[i] = image;
        }
        end_ = std::max(end_, end);
    }

private:
    const streams::row_codec& codec_;
    std::int32_t width_;
    std::size_t reach_;
    std::vector<standin::guarded_buffer> ring_;
    const std::vector<const held_frame*>* sources_ = nullptr;
    std::int32_t y0_ = 0, y1_ = 0;
};

class ring_source : public band_source {
public:
    ring_source(const streams::row_codec& codec, streams::frame_size size, std::int32_t band_height, std::int32_t reach)
        : codec_(codec), size_(size), band_height_(band_height), reach_(reach)
    {
    }

    frame_window::layout layout() const override { return frame_window::layout::samples; }
    std::unique_ptr<band_images> for_worker() const override
    {
        return std::make_unique<ring_images>(codec_, size_, band_height_, reach_);
    }

    // From a chroma row on, to one.
    const PIXEL_YC* rows(const held_frame& frame, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch) const override
    {
        const std::int32_t step = codec_.band_rows();
        // With a step of 2, rows 5 to 6 (y0 = 5, y1 = 7) convert as rows 4 to 7, and the result
        // points one row into scratch. The end is capped at the frame's height, which need not be
        // a multiple of the step.
        const std::int32_t from = y0 / step * step;
        codec_.to_yc_rows(*frame.samples, from, std::min(size_.height, (y1 + step - 1) / step * step), scratch,
                          size_.width);
        return scratch + static_cast<std::size_t>(y0 - from) * static_cast<std::size_t>(size_.width);
    }

private:
    const streams::row_codec& codec_;
    streams::frame_size size_;
    std::int32_t band_height_, reach_;
};

} // namespace

std::unique_ptr<band_source> held_pixels(streams::frame_size size, frame_window::layout layout)
{
    return std::make_unique<held_source>(size, layout);
}

// The source and every worker's images keep a reference to `codec`, so it must outlive them all.
std::unique_ptr<band_source> converting_ring(const streams::row_codec& codec, streams::frame_size size,
                                             std::int32_t band_height, std::int32_t reach)
{
    return std::make_unique<ring_source>(codec, size, band_height, reach);
}

} // namespace kelvo::pipeline
