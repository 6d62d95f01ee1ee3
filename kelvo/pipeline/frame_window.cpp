/*
 * Reads frames in order into a deque of consecutive numbers and recycles the storage of those
 * dropped. A frame goes from take_spare through read_next into frames_, and drop_before sends it
 * back to spare_. Because the numbers have no gaps, at() finds a frame by subtraction alone.
 */
#include "kelvo/pipeline/frame_window.h"

#include <limits>

// A frame asked for outside the window is a fault of kelvo's own: the assertion in at() holds in
// every build, at the cost of two comparisons a frame.
#undef NDEBUG
#include <cassert>

namespace kelvo::pipeline {

// Index 1 gives 1088 and index 4 gives 256; the largest result, 63 * 64 = 4032, stays below a
// 4096-byte page.
std::size_t staggered_slack(std::size_t index)
{
    // 17 cache lines a step: consecutive buffers land far apart, 64 of them all apart.
    return index * 17 % 64 * 64;
}

frame_window::frame_window(streams::frame_reader& reader, layout kind)
    : reader_(reader), layout_(kind), frame_bytes_(reader.size().pixels() * sizeof(PIXEL_YC))
{
}

held_frame frame_window::take_spare()
{
    held_frame frame;
    if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
    } else if (layout_ != layout::samples) {
        // Counts buffers made, not frames read, so a recycled buffer keeps its offset.
        const std::size_t slack = layout_ == layout::staggered ? staggered_slack(allocated_) : 0;
        frame.pixels = standin::guarded_buffer(frame_bytes_, slack);
        ++allocated_;
    }
    return frame;
}

bool frame_window::read_next()
{
    if (ended_)
        return false;
    // Checked before reading, so that next_++ below cannot overflow.
    if (next_ == std::numeric_limits<std::int32_t>::max())
        throw streams::input_error("the input has more frames than the host's 32-bit frame numbers count");
    held_frame frame = take_spare();
    if (!reader_.read(frame.samples)) {
        ended_ = true;
        spare_.push_back(std::move(frame));
        return false;
    }
    if (layout_ != layout::samples) {
        const streams::frame_size size = reader_.size();
        reader_.codec().to_yc_rows(*frame.samples, 0, size.height, static_cast<PIXEL_YC*>(frame.pixels.data()),
                                   size.width);
    }
    frame.number = next_++;
    frames_.push_back(std::move(frame));
    return true;
}

bool frame_window::skip_to(std::int32_t n)
{
    // With frames 3 to 5 held, skip_to(8) drops them, then reads and drops 6 and 7, reusing spare
    // storage. An n already passed just drops what lies before it.
    drop_before(n);
    while (next_ < n) {
        if (!read_next())
            return false;
        drop_before(next_);
    }
    return true;
}

void frame_window::drop_before(std::int32_t n)
{
    while (!frames_.empty() && frames_.front().number < n) {
        spare_.push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
}

// The reference stays valid while later frames are read, until frame n itself is dropped.
const held_frame& frame_window::at(std::int32_t n) const
{
    assert(!frames_.empty() && n >= frames_.front().number && n <= frames_.back().number &&
           "the frame asked for is in the window");
    return frames_[static_cast<std::size_t>(n - frames_.front().number)];
}

} // namespace kelvo::pipeline
