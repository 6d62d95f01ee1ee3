// Raw yc48: frames of width x height PIXEL_YC (y, cb, cr, signed 16-bit little-endian), rows
// packed, no header; the size comes from the command line.
#pragma once

#include <memory>

#include "kelvo/streams/byte_streams.h"
#include "kelvo/streams/frame_io.h"

namespace kelvo::streams {

// Throws input_error when a regular file's size is not a whole number of frames; a stream shows
// that only at its end, where read() throws it.
std::unique_ptr<frame_reader> open_yc48_reader(input_source& input, frame_size size);
std::unique_ptr<frame_writer> open_yc48_writer(output_target& output);

} // namespace kelvo::streams
