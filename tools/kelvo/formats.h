// The stream formats kelvo reads and writes: a table, so that a format is one entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kelvo/byte_streams.h"
#include "tools/kelvo/frame_io.h"

namespace kelvo::cli {

struct stream_format {
    const char* name;
    bool needs_size; // a raw format: the frame size comes from --size
    // `size` is --size when given (always given when needs_size).
    std::unique_ptr<frame_reader> (*open_reader)(input_source& input, const std::optional<frame_size>& size);
    // The output has the input's format; the writer may ask the reader what that is.
    std::unique_ptr<frame_writer> (*open_writer)(output_target& output, const frame_reader& reader);
};

// Null for an unknown name.
const stream_format* find_format(std::string_view name);

// The format used without --format.
const stream_format& default_format(const std::string& input);

// The known names, comma-separated, for messages.
std::string format_names();

} // namespace kelvo::cli
