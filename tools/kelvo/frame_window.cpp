/*
 * Moves frames from the reader into a queue of consecutive numbers, and from there to a spare list
 * whose buffers the next reads reuse. fill_to appends at the back, begin_frame retires from the
 * front, and serve answers requests in between. A fault inside serve is only stored, so check has
 * to be called after the plug-in returns.
 */
#include "tools/kelvo/frame_window.h"

#include <limits>
#include <string>

namespace kelvo::cli {

frame_window::frame_window(frame_reader& reader, std::int32_t reach)
    : reader_(reader), reach_(reach), frame_bytes_(reader.size().pixels() * sizeof(PIXEL_YC))
{
}

bool frame_window::fill_to(std::int32_t n)
{
    while (!ended_ && next_ <= n) {
        // Tested before reading, because next_++ below would overflow at this value.
        if (next_ == std::numeric_limits<std::int32_t>::max())
            throw input_error("the input has more frames than the host's 32-bit frame numbers count");
        held_frame frame;
        if (!spare_.empty()) {
            frame = std::move(spare_.back());
            spare_.pop_back();
        } else {
            frame.pixels = host::guarded_buffer(frame_bytes_);
        }
        if (!reader_.read(static_cast<PIXEL_YC*>(frame.pixels.data()), frame.extra)) {
            ended_ = true;
            // The buffer holds no frame, so it joins the spares and next_ stays the count of
            // frames read.
            spare_.push_back(std::move(frame));
            break;
        }
        frame.number = next_++;
        frames_.push_back(std::move(frame));
    }
    return n < next_;
}

void frame_window::begin_frame(std::int32_t n)
{
    // With a reach of 2 and n = 10, frames 7 and below go and frame 8 stays.
    while (!frames_.empty() && frames_.front().number < static_cast<std::int64_t>(n) - reach_) {
        spare_.push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
}

const held_frame& frame_window::at(std::int32_t n) const
{
    return frames_.at(static_cast<std::size_t>(n - frames_.front().number));
}

const PIXEL_YC* frame_window::serve(std::int32_t n) noexcept
{
    // Once a fault is kept, no further read is tried and later requests past the queue get its
    // last frame.
    if (n >= next_ && !ended_ && !fault_) {
        try {
            fill_to(n);
        } catch (...) {
            fault_ = std::current_exception();
        }
    }
    if (n >= next_)
        return frames_.back().data(); // past the end: the last frame
    if (n < frames_.front().number) {
        if (!fault_)
            fault_ = std::make_exception_ptr(std::runtime_error(
                "the module asked for frame " + std::to_string(n) + ", which had left its window of " +
                std::to_string(2 * reach_ + 1) + " frames"));
        return frames_.front().data();
    }
    return at(n).data();
}

void frame_window::check() const
{
    if (fault_)
        std::rethrow_exception(fault_);
}

} // namespace kelvo::cli
