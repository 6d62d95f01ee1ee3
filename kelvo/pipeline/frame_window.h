// The input frames that filtering still needs, read ahead in order and dropped once behind.
//
// Frames are numbered from 0 in input order. The window reads on as asked, keeps what it has read
// until told to drop it, and learns the length of the input only when it meets the end.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "kelvo/streams/frame_io.h"
#include "standin/guarded_buffer.h"

namespace kelvo::pipeline {

struct held_frame {
    std::int32_t number = 0;
    std::unique_ptr<streams::frame_samples> samples; // as the reader read them
    standin::guarded_buffer pixels{0};               // converted, where the layout holds pixels

    const PIXEL_YC* data() const { return static_cast<const PIXEL_YC*>(pixels.data()); }
};

class frame_window {
public:
    // Each frame's samples are held as read; guarded and staggered also hold it converted whole
    // into the editor's pixels (by the reader's codec, as it is read).
    // guarded: each frame ends at an inaccessible page, so a read past its last pixel faults.
    // staggered: each frame starts at another offset modulo the page size, so that reading the same
    // position of many frames at once does not make them evict each other from one cache set.
    // samples: the samples alone, for a pipeline that converts them a band at a time.
    enum class layout { guarded, staggered, samples };

    frame_window(streams::frame_reader& reader, layout kind);

    // Reads the next frame: false at the end of the input. Throws input_error for a fault.
    bool read_next();

    // Drops the frames before n and reads and drops more until frame n is the next to read: false
    // when the input ends first.
    bool skip_to(std::int32_t n);

    // Drops the held frames before frame n; their memory serves the frames read later.
    void drop_before(std::int32_t n);

    // Throws where the input no longer holds what was read of it (frame_reader::check_input).
    void check_input() { reader_.check_input(); }

    // A held frame: n read and not dropped. Any other n is a fault of the caller's, which an
    // assertion ends the program at.
    const held_frame& at(std::int32_t n) const;

    streams::frame_size size() const { return reader_.size(); }
    std::int32_t next() const { return next_; } // the number of the next frame to read
    bool ended() const { return ended_; }
    std::size_t held() const { return frames_.size(); }

private:
    held_frame take_spare();

    streams::frame_reader& reader_;
    layout layout_;
    std::size_t frame_bytes_;
    std::size_t allocated_ = 0;      // buffers made so far, for their offsets
    std::deque<held_frame> frames_;  // consecutive frame numbers
    std::vector<held_frame> spare_;
    std::int32_t next_ = 0;
    bool ended_ = false;
};

// Where buffer number `index` of a staggered set ends before its page boundary: 64-byte steps
// that differ for 64 buffers in a row.
std::size_t staggered_slack(std::size_t index);

} // namespace kelvo::pipeline
