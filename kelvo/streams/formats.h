// The stream formats kelvo reads and writes: a table, so that a format is one entry, which holds
// everything kelvo says and does about it (--format's help, how an input is known to be in it,
// its reader and its writer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/streams/byte_streams.h"
#include "kelvo/streams/frame_io.h"

namespace kelvo::streams {

struct stream_format {
    const char* name;
    bool needs_size;       // a raw format: the frame size comes from --size
    const char* extension; // what a file of this format is named with, lower case; null: none of its own
    const char* contents;  // for messages: "a Y4M stream"
    const char* help;      // --format's line for it, after "NAME: "
    // How an input is known to be in this format without --format: the bytes it starts with, and
    // what --help says of that ("YUV4MPEG2, known by its header"). Null: never by itself.
    const char* signature;
    const char* known_by;
    // For a format never known by itself: what an input that is none of the known ones is told
    // when INPUT's or OUTPUT's name says this format ("for raw frames of the editor's pixels give
    // --format yc48 --size WxH").
    const char* give_it;
    // For a format known by itself: the command that turns other video into it for kelvo, INPUT
    // and OUTPUT standing for the names ("ffmpeg ... -i INPUT ... - | kelvo - OUTPUT"). Null: none.
    const char* made_by;
    bool ffmpeg_reads; // a warning on OUTPUT's name may suggest piping it into ffmpeg
    // `size` is --size when given (always given when needs_size).
    std::unique_ptr<frame_reader> (*open_reader)(input_source& input, const std::optional<frame_size>& size);
    // The output has the input's format: the row hands its writer what of the stream it needs
    // (its header, say), never the reader.
    std::unique_ptr<frame_writer> (*open_writer)(output_target& output, const frame_reader& reader);
};

// Null for an unknown name.
const stream_format* find_format(std::string_view name);

// The input's format: the one --format names, else Y4M when the input begins as a Y4M stream does
// (whatever its name). Throws input_error for anything else, saying what kelvo reads and the
// ffmpeg pipe that makes it from INPUT for OUTPUT (the names as given, "-" for the standard
// streams), or, where either name says a raw format, how raw frames are given. Reads nothing
// away: the reader still sees the input from its start.
const stream_format& input_format(input_source& input, const std::optional<std::string>& format,
                                  const std::string& input_name, const std::string& output_name);

// `name` as a word a shell takes as it is: unchanged where it holds only characters no shell
// reads specially, in double quotes where those keep it whole in sh, cmd and PowerShell alike,
// else `placeholder`.
std::string shell_word(const std::string& name, const std::string& placeholder);

// One line warning that OUTPUT's name says another format than `format`, which it will hold
// (out.mkv for a Y4M stream); empty when the name says nothing else.
std::string output_name_warning(const std::string& output, const stream_format& format);

// The known names, comma-separated, for messages.
std::string format_names();

// --format's help: a line for each format and the default.
const char* format_help();

} // namespace kelvo::streams
