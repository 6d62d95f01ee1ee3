/*
 * Turns the command line into an options record and, once the frame size is known, works out the
 * destination row pitch. parse_arguments walks the arguments once, checking each value as it is
 * stored, and applies the rules that join several options only after the loop, so their order on
 * the command line does not matter. Bad input ends in a usage_error, so a caller never gets a
 * half-filled record. The pitch has a function of its own because a Y4M input's size comes from
 * its reader, after parsing.
 */
#include "tools/kelvo/options.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "tools/kelvo/formats.h"

namespace kelvo::cli {

// Kept in step by hand with the code below: the option names and conflicts with parse_arguments,
// the multiple of 32 with destination_pitch.
const char usage_text[] =
    "usage: kelvo [options] INPUT OUTPUT\n"
    "       kelvo --info [--plugin PATH]\n"
    "Filters the frames of INPUT into OUTPUT through a plug-in module, called as the editor calls it.\n"
    "  --plugin PATH      module to load (default: the fastest build beside kelvo that accepts\n"
    "                     this processor: Kelvo_AVX2, then Kelvo_SSE, then kelvo_3DNow)\n"
    "  --strength S       auto (the default): chosen for the noise of the first frames; default:\n"
    "                     the module's default; N: track 0 exactly, within the module's limits\n"
    "  --range N          track 1 value (default: the module's default), within the module's limits\n"
    "  --format FORMAT    y4m: YUV4MPEG2 (the default for INPUT \"-\" or *.y4m); yc48: raw frames of\n"
    "                     PIXEL_YC, no header (the default otherwise). OUTPUT has INPUT's format\n"
    "  --size WxH         frame size of raw input (required for yc48)\n"
    "  --max-width N      destination row pitch in pixels (default: W rounded up to a multiple of 32)\n"
    "  --editing          answer is_editing nonzero, as while editing (default: 0, as while saving)\n"
    "  --not-saved LIST   frame numbers (comma-separated, from 0) for which is_saveframe answers 0\n"
    "  --rounding MODE    nearest|down|up|zero: SSE rounding mode while func_proc runs (default nearest)\n"
    "  --threads N        workers, each with a module instance of its own (default: the processors\n"
    "                     kelvo may run on)\n"
    "  --frames FIRST:COUNT  output only frames FIRST .. FIRST+COUNT-1 (from 0), reading the frames\n"
    "                     around them the range needs: segments filtered apart join into one run\n"
    "  --whole-frames     one call per frame with the whole image, as the editor calls (default: bands\n"
    "                     of rows, filtered for several frames while they are in cache; same output)\n"
    "  --band-height N    rows per call in band mode (default: chosen from the cache size)\n"
    "  --trace FILE       write every host service call and callback, one line each, in order; implies\n"
    "                     --whole-frames and --threads 1, so that the calls are the editor's, in order\n"
    "  --info             print the module's registration table and exit\n"
    "  --quiet            no progress line (shown only when standard error is a terminal)\n"
    "  --help             print this and exit\n"
    "INPUT or OUTPUT \"-\" is standard input or output. OUTPUT appears only when the whole run succeeds.\n"
    "Exit status: 0 success, 2 bad command line, 1 any other failure.\n";

namespace {

// Accepts a whole decimal number or nothing; `what` opens the error message so that the user sees
// which option was wrong.
std::int32_t parse_int(std::string_view text, const std::string& what)
{
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "12x" leaves ptr short of end and
    // is refused. A value beyond 32 bits sets ec, and a leading space or plus sign is refused as
    // well.
    if (text.empty() || ec != std::errc() || ptr != end)
        throw usage_error(what + ": '" + std::string(text) + "' is not a 32-bit integer");
    return value;
}

frame_size parse_size(std::string_view text)
{
    const auto x = text.find('x');
    if (x == std::string_view::npos)
        throw usage_error("--size: '" + std::string(text) + "' is not WxH");
    // "640x480" splits at position 3 into 640 and 480. Only the first x splits, so "640x480x2"
    // fails on the height "480x2".
    const frame_size size{parse_int(text.substr(0, x), "--size width"), parse_int(text.substr(x + 1), "--size height")};
    if (size.width < 1 || size.height < 1)
        throw usage_error("--size: width and height must be at least 1, not " + std::string(text));
    return size;
}

// Repeated numbers collapse in the set: "7,3,7" gives 3 and 7.
std::set<std::int32_t> parse_frame_list(std::string_view text)
{
    std::set<std::int32_t> frames;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        // An empty item is an error here, so "3,,7" and a trailing comma are refused. After a
        // trailing comma `start` equals the text's length, which substr still allows.
        const std::int32_t n = parse_int(item, "--not-saved");
        if (n < 0)
            throw usage_error("--not-saved: frame numbers count from 0, not " + std::to_string(n));
        frames.insert(n);
        if (comma == std::string_view::npos)
            return frames;
        start = comma + 1;
    }
}

} // namespace

options parse_arguments(const std::vector<std::string>& args)
{
    options opts;
    std::vector<std::string> positional;
    // Options met so far, so that a repeated one is refused rather than silently replacing the
    // earlier value.
    std::set<std::string> seen;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is a stream name, not an option. rfind with position 0 looks only at the
        // start of the argument, so a dash further in does not matter.
        if (options_end || arg == "-" || arg.rfind("-", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        // From here on every argument is a name, which lets a file name begin with a dash.
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // A new option has to be added to one of these two lists and to the matching chain below.
        // Each chain's last branch takes whatever is left, so a forgotten flag would set `editing`
        // and a forgotten value option would set `trace`.
        const bool flag = arg == "--help" || arg == "--info" || arg == "--editing" || arg == "--quiet" ||
                          arg == "--whole-frames";
        const bool takes_value = arg == "--plugin" || arg == "--strength" || arg == "--range" ||
                                 arg == "--format" || arg == "--size" || arg == "--max-width" ||
                                 arg == "--not-saved" || arg == "--rounding" || arg == "--trace" ||
                                 arg == "--threads" || arg == "--band-height" || arg == "--frames";
        if (!flag && !takes_value)
            throw usage_error("unknown option " + arg);
        if (!seen.insert(arg).second)
            throw usage_error(arg + " given twice");
        // The conditional expression picks the member itself, not a copy, so the assignment at its
        // end sets the chosen flag.
        if (flag) {
            (arg == "--help"   ? opts.help
             : arg == "--info" ? opts.info
             : arg == "--quiet" ? opts.quiet
             : arg == "--whole-frames" ? opts.whole_frames
                                : opts.editing) = true;
            continue;
        }
        if (i + 1 >= args.size())
            throw usage_error(arg + " needs a value");
        // Advancing i consumes the value, so it is never examined as an option: "--strength -5"
        // reaches parse_int as -5.
        const std::string& value = args[++i];
        if (arg == "--plugin") {
            opts.plugin = value;
        } else if (arg == "--strength") {
            // Three outcomes: "auto" sets the flag, "default" clears it and stores no number, and
            // a number clears it and is stored. The module's limits are not checked here.
            opts.auto_strength = value == "auto";
            if (value != "auto" && value != "default")
                opts.strength = parse_int(value, "--strength (auto, default or a number)");
        } else if (arg == "--range") {
            opts.range = parse_int(value, arg);
        } else if (arg == "--format") {
            // Checked now, so that the lookup after the loop can dereference its result.
            if (find_format(value) == nullptr)
                throw usage_error("--format: unknown format '" + value + "' (known: " + format_names() + ")");
            opts.format = value;
        } else if (arg == "--size") {
            opts.size = parse_size(value);
        } else if (arg == "--max-width") {
            opts.max_width = parse_int(value, arg);
            if (*opts.max_width < 1)
                throw usage_error("--max-width must be at least 1, not " + value);
        } else if (arg == "--not-saved") {
            opts.not_saved = parse_frame_list(value);
        } else if (arg == "--threads" || arg == "--band-height") {
            const std::int32_t n = parse_int(value, arg);
            if (n < 1)
                throw usage_error(arg + " must be at least 1, not " + value);
            (arg == "--threads" ? opts.threads : opts.band_height) = n;
        } else if (arg == "--frames") {
            const auto colon = value.find(':');
            if (colon == std::string::npos)
                throw usage_error("--frames: '" + value + "' is not FIRST:COUNT");
            opts.first_frame = parse_int(std::string_view(value).substr(0, colon), "--frames FIRST");
            opts.frame_count = parse_int(std::string_view(value).substr(colon + 1), "--frames COUNT");
            if (*opts.first_frame < 0 || *opts.frame_count < 1)
                throw usage_error("--frames: FIRST counts from 0 and COUNT from 1, not " + value);
        } else if (arg == "--rounding") {
            const auto mode = rounding_mode_named(value);
            if (!mode)
                throw usage_error("--rounding: '" + value + "' is none of nearest, down, up, zero");
            opts.rounding = *mode;
        } else {
            opts.trace = value;
        }
    }
    // Help skips the checks below, but the loop has already run, so an unknown option or a bad
    // value beside --help is still an error.
    if (opts.help)
        return opts;
    // Tested before --trace switches whole_frames on, so this message appears only when the user
    // gave --whole-frames.
    if (opts.band_height && opts.whole_frames)
        throw usage_error("--band-height is for band mode, not --whole-frames");
    // An explicit --threads 1 agrees with what tracing needs and is let through.
    if (opts.trace && ((opts.threads && *opts.threads > 1) || opts.band_height))
        throw usage_error("--trace logs the editor's way, one worker on whole frames: it takes no --threads "
                          "above 1 or --band-height");
    // Written into the record, so code that reads the options need not know that tracing implies
    // them.
    if (opts.trace) {
        opts.whole_frames = true;
        opts.threads = 1;
    }
    // Returns before the format and size checks, since there is no input to which they could
    // apply.
    if (opts.info) {
        if (!positional.empty())
            throw usage_error("--info takes no INPUT or OUTPUT");
        return opts;
    }
    if (positional.size() < 2)
        throw usage_error(positional.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT");
    if (positional.size() > 2)
        throw usage_error("unexpected argument '" + positional[2] + "' after INPUT and OUTPUT");
    opts.input = positional[0];
    opts.output = positional[1];
    // The fallback is used only for the size check: opts.format stays unset when --format was not
    // given.
    const stream_format& format = opts.format ? *find_format(*opts.format) : default_format(opts.input);
    if (format.needs_size && !opts.size)
        throw usage_error(std::string("--size WxH is required for ") + format.name + " input");
    return opts;
}

std::int32_t destination_pitch(const options& opts, frame_size size)
{
    // Rounds up to a multiple of 32: 1920 stays 1920, while 1921 becomes 1952 / 32 * 32 = 1952.
    // The sum is 64-bit because a width near the 32-bit limit would overflow; 2147483647 rounds to
    // 2147483648, which the range check below then refuses.
    const std::int64_t pitch = opts.max_width ? *opts.max_width : (std::int64_t{size.width} + 31) / 32 * 32;
    // Only an explicit --max-width can fail this test, as rounding up never goes below the width.
    if (pitch < size.width)
        throw usage_error("--max-width " + std::to_string(pitch) + " is below the frame width " +
                          std::to_string(size.width));
    // The host's fields are 32-bit: the pitch itself, and the gap in bytes after each row.
    if (pitch > std::numeric_limits<std::int32_t>::max() ||
        (pitch - size.width) * std::int64_t{sizeof(PIXEL_YC)} > std::numeric_limits<std::int32_t>::max())
        throw usage_error("--max-width " + std::to_string(pitch) + " is too large for a frame " +
                          std::to_string(size.width) + " pixels wide");
    // The distance in bytes from the start of the first row to the start of the last: 1080 rows at
    // a pitch of 1920 span 1079 * 1920 = 2071680 pixels. The height must be at least 1, because
    // the subtraction is unsigned and would wrap at 0.
    const std::uint64_t bytes = (std::uint64_t(size.height) - 1) * std::uint64_t(pitch) * sizeof(PIXEL_YC);
    if (bytes > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / 2)
        throw usage_error("a " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                          " frame with row pitch " + std::to_string(pitch) + " does not fit in memory");
    // The cast loses nothing, as larger pitches were refused above.
    return static_cast<std::int32_t>(pitch);
}

} // namespace kelvo::cli
