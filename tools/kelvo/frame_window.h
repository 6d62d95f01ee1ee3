// The frames around the one being filtered, read as the plug-in asks for them.
//
// For frame n the window holds frames n - reach .. n + reach at most (2 * reach + 1): frames are
// read only when the plug-in first asks for them, and dropped once frame n - reach is behind.
// The length of the input is known only when its end is reached; from then on a request past the
// last frame is answered with the last frame, as the editor answers it.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "tools/guarded_buffer.h"
#include "tools/kelvo/frame_io.h"

namespace kelvo::cli {

struct held_frame {
    std::int32_t number = 0;
    host::guarded_buffer pixels{0}; // ends at an inaccessible page, so a read past the frame faults
    std::unique_ptr<frame_extra> extra;

    const PIXEL_YC* data() const { return static_cast<const PIXEL_YC*>(pixels.data()); }
};

class frame_window {
public:
    // `reach`: how far before and after the current frame the plug-in reads.
    frame_window(frame_reader& reader, std::int32_t reach);

    // Reads on until frame n is held or the input ends: false when the input has no frame n.
    // Throws input_error for a fault in the input.
    bool fill_to(std::int32_t n);

    // Makes frame n the current one: drops the frames before n - reach. Frame n must be held.
    void begin_frame(std::int32_t n);

    // A held frame: n must lie in the window.
    const held_frame& at(std::int32_t n) const;

    // The image the host's cache hands over for frame n (n >= 0) during the plug-in's call: reads
    // ahead when n has not been read yet; after the end of the input, the last frame. It must not
    // throw through the plug-in, so a fault is kept for check() and a held frame is answered.
    const PIXEL_YC* serve(std::int32_t n) noexcept;

    // Throws the fault serve() kept, if any.
    void check() const;

    std::size_t held() const { return frames_.size(); }
    bool input_ended() const { return ended_; }

private:
    frame_reader& reader_;
    std::int32_t reach_;
    std::size_t frame_bytes_;
    std::deque<held_frame> frames_; // consecutive frame numbers
    std::vector<held_frame> spare_; // dropped frames, their memory reused
    std::int32_t next_ = 0;         // number of the next frame to read
    bool ended_ = false;
    std::exception_ptr fault_;
};

} // namespace kelvo::cli
