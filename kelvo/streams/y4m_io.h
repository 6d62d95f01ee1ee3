// Y4M streams in kelvo: frames converted to the editor's pixels on the way in and back to the
// input's own format on the way out (kelvo/streams/y4m/yc_conversion.h has the rules).
#pragma once

#include <memory>
#include <string>

#include "kelvo/streams/byte_streams.h"
#include "kelvo/streams/frame_io.h"

namespace kelvo::streams {

// Reads the stream header at once; throws input_error naming the fault.
std::unique_ptr<frame_reader> open_y4m_reader(input_source& input);

// The output repeats the input's header, `stream_header` as the Y4M reader gives it
// (input_error for anything else).
std::unique_ptr<frame_writer> open_y4m_writer(output_target& output, const std::string& stream_header);

} // namespace kelvo::streams
