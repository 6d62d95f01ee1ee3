// kelvo's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/pipeline/sse_rounding.h"
#include "kelvo/streams/errors.h"
#include "kelvo/streams/frame_io.h"

namespace kelvo::cli {

// The most workers a run takes (--threads, and the default on a machine with more processors):
// each holds a module instance and buffers of its own, and beyond this many a frame of the largest
// height has fewer bands than workers.
constexpr std::int32_t max_threads = 256;

// The tracks' limits in the shipped builds, as --help gives them. The module loaded holds a value to
// its own limits (choose_tracks), which in every build are these.
struct track_limits {
    std::int32_t low, high;
};
constexpr track_limits shipped_strength{0, 31}, shipped_range{1, 7};

// The refusal of a track's value, in the user's words: "--strength must be auto, default or a whole
// number from 0 to 31, not '40'".
streams::usage_error track_value_refused(std::string_view option, track_limits limits, std::string_view given);

struct options {
    std::string input;
    std::string output;
    std::optional<std::string> plugin;       // a path, or the name of a build shipped with kelvo
    std::optional<std::int32_t> strength;    // track 0 exactly; checked against the module's limits
    bool auto_strength = true;               // track 0 from the clip's noise (--strength auto, the default)
    std::optional<std::int32_t> range;       // track 1; likewise
    std::optional<std::string> format;       // a name find_format() knows
    std::optional<streams::frame_size> size; // --size WxH
    std::optional<std::int32_t> max_width;   // destination row pitch in pixels
    bool editing = false;
    std::set<std::int32_t> not_saved;
    pipeline::rounding_mode rounding = pipeline::rounding_mode::nearest;
    std::optional<std::string> trace;
    bool info = false;
    bool help = false;
    bool version = false;
    bool quiet = false; // no progress line
    std::optional<std::int32_t> threads;     // workers, each with its own module instance; whole
                                             // frames: the threads of the editor's thread service
    bool whole_frames = false;               // one call per frame with the whole image, as the editor
    std::optional<std::int32_t> band_height; // rows per call in band mode
    std::optional<std::int32_t> first_frame; // --frames FIRST:COUNT
    std::optional<std::int32_t> frame_count;
};

// Where an option is listed in --help.
enum class option_group { filtering, testing };

// One option: `--name VALUE` (or `--name=VALUE`), or a flag when `value` is null. To add an
// option, add a field to `options` and a row to the table in options.cpp; run.cpp is where the
// field is read: settings_for where it shapes the pipeline, filter_clip or run otherwise (and the
// manual page, docs/kelvo.1.in, lists it too).
struct option_spec {
    const char* name;  // with its dashes: "--strength"
    const char* value; // the value's placeholder in --help ("N"), null for a flag
    option_group group;
    const char* help;  // may hold '\n' for continuation lines
    void (*apply)(options& opts, std::string_view value); // for a flag, value is empty
    const char* short_name = nullptr; // "-h"
};

// The table, in --help order.
std::span<const option_spec> option_table();

// The project's version, as CMake's project() gives it.
const char* kelvo_version();

// What --help prints: the usage, then the options in their two groups.
std::string help_text();

// `args` without the program name. Throws usage_error with one line naming the fault.
options parse_arguments(const std::vector<std::string>& args);

// The destination row pitch: --max-width, or the width rounded up to a multiple of 32. Throws
// usage_error when --max-width is below the width or the frame would not fit the host's fields.
std::int32_t destination_pitch(const options& opts, streams::frame_size size);

} // namespace kelvo::cli
