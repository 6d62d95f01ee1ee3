/*
 * Turns the command line into one options record and later derives the destination row pitch from
 * it. A single table holds each option's name, help text and a small function that stores its
 * value; the parser and the help text both read it, so an option added there reaches both. Options
 * are applied as they are met, and how they combine is checked only after the last one, so a valid
 * command line means the same in whatever order its options stand. Refusals are thrown as
 * usage_error with a message for the user. The pitch is worked out separately because it needs the
 * frame size, which a Y4M stream supplies itself.
 */
#include "kelvo/cli/options.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "kelvo/streams/formats.h"
#include "kelvo/system/system_files.h"

namespace kelvo::cli {

namespace {

// The whole text as an int32_t, or nothing; `too_large` is set for a number beyond its range.
std::optional<std::int32_t> to_int32(std::string_view text, bool& too_large)
{
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so ptr == end is what rejects
    // "12x"; it also skips no blanks and takes no "+". On overflow it still runs past all the
    // digits, so "99999999999" sets too_large while "99999999999x" is simply not a number.
    too_large = ec == std::errc::result_out_of_range && ptr == end;
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// A whole number from low to high, or the refusal a user reads: what was wanted, in words, and the
// text as given. An open top (high the largest int32_t) reads "from LOW up", unless the text is a
// number too large for it.
std::int32_t whole_number(std::string_view text, std::string_view what, std::int32_t low,
                          std::int32_t high = std::numeric_limits<std::int32_t>::max())
{
    bool too_large = false;
    const std::optional<std::int32_t> value = to_int32(text, too_large);
    if (value && *value >= low && *value <= high)
        return *value;
    // With low 1 and no upper limit, "0" is answered with "from 1 up", but "3000000000" with "from
    // 1 to 2147483647", since "up" alone would not explain why a large number was refused.
    const bool open_top = high == std::numeric_limits<std::int32_t>::max() && !too_large;
    throw streams::usage_error(std::string(what) + " must be a whole number from " + std::to_string(low) +
                               (open_top ? " up" : " to " + std::to_string(high)) + ", not '" + std::string(text) +
                               "'");
}

// "WxH": both whole numbers from 1 (the readers bound them further, with the format's reason).
streams::frame_size parse_size(std::string_view text)
{
    // Splits at the first x, so "640x480x2" leaves "480x2" for the height, which whole_number
    // refuses.
    const auto x = text.find('x');
    const auto refuse = [text]() {
        return streams::usage_error("--size must be WxH, the width and the height whole numbers from 1 up, not '" +
                                    std::string(text) + "'");
    };
    if (x == std::string_view::npos)
        throw refuse();
    try {
        return {whole_number(text.substr(0, x), "the width", 1), whole_number(text.substr(x + 1), "the height", 1)};
    } catch (const streams::usage_error&) {
        // Replaces the message about one half with one that quotes the whole --size text.
        throw refuse();
    }
}

// --strength N and --range N: any whole number here; the module loaded holds it to its own limits
// (choose_tracks), and a text that is no number is refused in the shipped builds' terms.
std::int32_t track_number(std::string_view text, std::string_view option, track_limits shipped)
{
    bool too_large = false;
    const std::optional<std::int32_t> value = to_int32(text, too_large);
    // A number too large for 32 bits is refused here in the same words as a text that is no
    // number, so too_large goes unread. A value such as 99 passes, although it is above the
    // shipped limits.
    if (!value)
        throw track_value_refused(option, shipped, text);
    return *value;
}

std::set<std::int32_t> parse_frame_list(std::string_view text)
{
    std::set<std::int32_t> frames;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // "3,10" yields "3", then "10". A trailing comma leaves start at the end of the text,
        // which substr allows, and the empty item is then refused by whole_number, as is the gap
        // in "3,,5". Repeated numbers collapse in the set.
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        frames.insert(whole_number(item, "--not-saved: each frame number", 0));
        if (comma == std::string_view::npos)
            return frames;
        start = comma + 1;
    }
}

using group = option_group;

// Filtering first, then what only someone testing a module against the editor's behaviour needs.
// Pointers and flags only, set before main without allocating (format_help() allocates nothing).
const option_spec table[] = {
    {"--plugin", "MODULE", group::filtering,
     "the module to load: a file, as written, or the name of a build beside kelvo\n"
     "(Kelvo_SSE, say); default: the fastest build beside kelvo that accepts this\n"
     "processor (Kelvo_AVX2, then Kelvo_SSE, then kelvo_3DNow; --info says which)",
     [](options& o, std::string_view v) { o.plugin = std::string(v); }},
    {"--strength", "S", group::filtering,
     "how different a neighbouring frame's pixel may be and still count: a\n"
     "whole number from 0 to 31, or auto (the default), chosen for the clip's\n"
     "noise, or default, 6, where the editor starts; higher takes out stronger\n"
     "noise and smears more of what moves",
     [](options& o, std::string_view v) {
         // Each form sets the flag: true for auto, false for default and for a number. Only a
         // number writes strength, so default is the case that leaves both without a choice.
         o.auto_strength = v == "auto";
         if (v != "auto" && v != "default")
             o.strength = track_number(v, "--strength", shipped_strength);
     }},
    {"--range", "N", group::filtering,
     "frames averaged on each side: 1 to 7, default 3; higher takes out more noise\n"
     "and takes longer",
     [](options& o, std::string_view v) { o.range = track_number(v, "--range", shipped_range); }},
    {"--format", "FORMAT", group::filtering, streams::format_help(),
     [](options& o, std::string_view v) {
         // Looked up only to refuse an unknown name early; the name is what gets stored, and
         // parse_arguments looks it up again.
         if (streams::find_format(v) == nullptr)
             throw streams::usage_error("--format: unknown format '" + std::string(v) +
                                        "' (known: " + streams::format_names() + ")");
         o.format = std::string(v);
     }},
    {"--size", "WxH", group::filtering, "frame size of --format yc48 input (required with it)",
     [](options& o, std::string_view v) { o.size = parse_size(v); }},
    {"--quiet", nullptr, group::filtering, "no progress line (shown only when standard error is a terminal)",
     [](options& o, std::string_view) { o.quiet = true; }},
    {"--threads", "N", group::filtering,
     "workers, each with a module instance of its own (default: the processors\n"
     "kelvo may run on; at most 256); with --whole-frames, the threads of the\n"
     "editor's thread service that the one instance spreads each call over",
     [](options& o, std::string_view v) { o.threads = whole_number(v, "--threads", 1, max_threads); }},
    {"--frames", "FIRST:COUNT", group::filtering,
     "output only frames FIRST .. FIRST+COUNT-1 (from 0), reading the frames around\n"
     "them the range needs: segments filtered apart join into one run",
     [](options& o, std::string_view v) {
         const auto colon = v.find(':');
         if (colon == std::string_view::npos)
             throw streams::usage_error("--frames: '" + std::string(v) + "' is not FIRST:COUNT");
         // "10:5" gives first_frame 10 and frame_count 5, that is frames 10 to 14. whole_number
         // refuses an empty half, and a COUNT of 0.
         o.first_frame = whole_number(v.substr(0, colon), "--frames: FIRST", 0);
         o.frame_count = whole_number(v.substr(colon + 1), "--frames: COUNT", 1);
     }},
    {"--info", nullptr, group::filtering, "print the module's registration table and exit",
     [](options& o, std::string_view) { o.info = true; }},
    {"--help", nullptr, group::filtering, "print this and exit", [](options& o, std::string_view) { o.help = true; },
     "-h"},
    {"--version", nullptr, group::filtering, "print kelvo's version and exit",
     [](options& o, std::string_view) { o.version = true; }},

    {"--max-width", "N", group::testing, "destination row pitch in pixels (default: W rounded up to a multiple of 32)",
     [](options& o, std::string_view v) { o.max_width = whole_number(v, "--max-width", 1); }},
    {"--editing", nullptr, group::testing, "answer is_editing nonzero, as while editing (default: 0, as while saving)",
     [](options& o, std::string_view) { o.editing = true; }},
    {"--not-saved", "LIST", group::testing, "frame numbers (comma-separated, from 0) for which is_saveframe answers 0",
     [](options& o, std::string_view v) { o.not_saved = parse_frame_list(v); }},
    {"--rounding", "MODE", group::testing,
     "nearest|down|up|zero: SSE rounding mode while func_proc runs (default nearest)",
     [](options& o, std::string_view v) {
         const auto mode = pipeline::rounding_mode_named(v);
         if (!mode)
             throw streams::usage_error("--rounding: '" + std::string(v) + "' is none of nearest, down, up, zero");
         o.rounding = *mode;
     }},
    {"--whole-frames", nullptr, group::testing,
     "one call per frame with the whole image, as the editor calls: one instance,\n"
     "spreading each call over the editor's thread service (default: bands of rows,\n"
     "filtered for several frames while they are in cache; same output)",
     [](options& o, std::string_view) { o.whole_frames = true; }},
    {"--band-height", "N", group::testing, "rows per call in band mode (default: chosen from the cache size)",
     [](options& o, std::string_view v) { o.band_height = whole_number(v, "--band-height", 1); }},
    {"--trace", "FILE", group::testing,
     "write every host service call and callback, one line each, in order; implies\n"
     "--whole-frames (and --threads 1 unless given), so that the calls are the\n"
     "editor's, in order",
     [](options& o, std::string_view v) { o.trace = std::string(v); }},
};

const option_spec* find_option(std::string_view name)
{
    // Names must match in full, with no abbreviations. The pointer returned leads into the static
    // table, so its address can identify the option.
    for (const option_spec& spec : table)
        if (name == spec.name || (spec.short_name != nullptr && name == spec.short_name))
            return &spec;
    return nullptr;
}

// "  --name VALUE" padded to the help column, or on a line of its own when longer.
void append_option_help(std::string& out, const option_spec& spec)
{
    constexpr std::size_t column = 22;
    std::string head = "  ";
    if (spec.short_name != nullptr)
        head += std::string(spec.short_name) + ", ";
    head += spec.name;
    if (spec.value != nullptr)
        head += std::string(" ") + spec.value;
    out += head;
    // The help needs at least one blank before it. "  --strength S" is 14 characters and gets 8
    // blanks; "  --frames FIRST:COUNT" is 22, so its help starts on the next line.
    if (head.size() + 1 > column)
        out += "\n" + std::string(column, ' ');
    else
        out += std::string(column - head.size(), ' ');
    // Line breaks inside a help text are followed by the same indent, so the table's texts carry
    // no leading blanks of their own.
    for (const char* c = spec.help; *c != '\0'; ++c) {
        out += *c;
        if (*c == '\n')
            out += std::string(column, ' ');
    }
    out += '\n';
}

} // namespace

streams::usage_error track_value_refused(std::string_view option, track_limits limits, std::string_view given)
{
    // The two words are offered for --strength alone, as no other track option accepts them.
    const char* words = option == "--strength" ? "auto, default or " : "";
    return streams::usage_error(std::string(option) + " must be " + words + "a whole number from " +
                                std::to_string(limits.low) + " to " + std::to_string(limits.high) + ", not '" +
                                std::string(given) + "'");
}

std::span<const option_spec> option_table()
{
    return table;
}

const char* kelvo_version()
{
    return KELVO_VERSION;
}

std::string help_text()
{
    std::string text =
        "usage: kelvo [options] INPUT OUTPUT\n"
        "       kelvo --info [--plugin MODULE]\n"
        "Filters the frames of INPUT into OUTPUT through a plug-in module, called as the editor calls it.\n"
        "INPUT is a YUV4MPEG2 (Y4M) stream, whatever its name, or with --format yc48 raw frames of the\n"
        "editor's pixels. OUTPUT gets INPUT's format. \"-\" is standard input or output. OUTPUT appears\n"
        "only when the whole run succeeds. Options take their value as --name VALUE or --name=VALUE.\n";
    // Fixes the order of the sections; within one, options appear in table order. An option whose
    // group has no entry here would be parsed but missing from the help.
    const struct {
        option_group group;
        const char* heading;
    } groups[] = {{option_group::filtering, "Filtering:"},
                  {option_group::testing, "For testing a module (how the host behaves towards it):"}};
    for (const auto& g : groups) {
        text += std::string("\n") + g.heading + "\n";
        for (const option_spec& spec : table)
            if (spec.group == g.group)
                append_option_help(text, spec);
    }
    text += std::string("\n") + system::exit_statuses();
    return text;
}

options parse_arguments(const std::vector<std::string>& args)
{
    options opts;
    std::vector<std::string> positional;
    // Holds table entries rather than the text typed, so "-h" followed by "--help" counts as the
    // same option given twice.
    std::set<const option_spec*> seen;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" everything is a file name, which is how a name starting with "-" can be
        // given. An empty argument also lands here and is refused further down as an empty name.
        if (options_end || arg == "-" || arg.rfind("-", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // --name=VALUE beside --name VALUE.
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        // Without "=", equals is npos and substr takes the whole argument. The split is at the
        // first "=", so "--plugin=a=b" has the value "a=b"; "-h=1" is not split and is refused as
        // unknown.
        const std::string name = arg.substr(0, equals);
        const option_spec* spec = find_option(name);
        if (spec == nullptr)
            throw streams::usage_error("unknown option " + name);
        if (!seen.insert(spec).second)
            throw streams::usage_error(std::string(spec->name) + " given twice");
        if (spec->value == nullptr) {
            if (equals != std::string::npos)
                throw streams::usage_error(std::string(spec->name) + " takes no value");
            spec->apply(opts, {});
            continue;
        }
        std::string_view value;
        if (equals != std::string::npos) {
            value = std::string_view(arg).substr(equals + 1);
        } else {
            if (i + 1 >= args.size())
                throw streams::usage_error(std::string(spec->name) + " needs a value");
            // The next argument is the value whatever it looks like: "--plugin --quiet" asks for a
            // module called "--quiet". Advancing i keeps it from being read again as an option.
            value = args[++i];
        }
        // Both spellings meet here, so the apply functions of options with a value never see an
        // empty text.
        if (value.empty())
            throw streams::usage_error(std::string(spec->name) + " needs a value, not an empty one");
        spec->apply(opts, value);
    }
    // Returns before the checks on combinations and file names, so --help works beside an
    // incomplete command line. Errors found in the loop above still come first, even when they
    // follow --help.
    if (opts.help || opts.version)
        return opts;
    if (opts.band_height && opts.whole_frames)
        throw streams::usage_error("--band-height is for band mode, not --whole-frames");
    // Must come before --trace turns whole_frames on, and stay apart from the check above, so that
    // the message names the option the user actually typed.
    if (opts.trace && opts.band_height)
        throw streams::usage_error(
            "--trace logs the editor's way, one worker on whole frames: it takes no --band-height");
    if (opts.trace) {
        opts.whole_frames = true;
        if (!opts.threads)
            opts.threads = 1;
    }
    // Placed after the checks on bands but before those on files and sizes: --info with --format
    // yc48 needs no --size, because no clip is opened.
    if (opts.info) {
        if (!positional.empty())
            throw streams::usage_error("--info takes no INPUT or OUTPUT");
        return opts;
    }
    if (positional.size() < 2)
        throw streams::usage_error(positional.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT");
    if (positional.size() > 2)
        throw streams::usage_error("unexpected argument '" + positional[2] + "' after INPUT and OUTPUT");
    opts.input = positional[0];
    opts.output = positional[1];
    // "" names no file (a variable left unset, say), and "-" is standard input or output.
    if (opts.input.empty())
        throw streams::usage_error("INPUT is an empty name (\"-\" reads standard input)");
    if (opts.output.empty())
        throw streams::usage_error("OUTPUT is an empty name (\"-\" writes standard output)");
    // Without --format the input's content decides (see input_format), and a Y4M stream says its size.
    const streams::stream_format* format = opts.format ? streams::find_format(*opts.format) : nullptr;
    // This check and the next make --size and a raw format require each other. Past them,
    // opts.size is set exactly when the named format needs it.
    if (opts.size && (format == nullptr || !format->needs_size))
        throw streams::usage_error(
            "--size is for raw input: give --format yc48 with it (a Y4M stream says its own size)");
    if (format != nullptr && format->needs_size && !opts.size)
        throw streams::usage_error(std::string("--size WxH is required for ") + format->name + " input");
    return opts;
}

std::int32_t destination_pitch(const options& opts, streams::frame_size size)
{
    // Worked out in 64 bits so that rounding up cannot overflow: 720 gives 751 / 32 = 23, times 32
    // = 736, while 640 stays 640. The width 2147483647 gives 2147483648, which the range check
    // below refuses.
    const std::int64_t pitch = opts.max_width ? *opts.max_width : (std::int64_t{size.width} + 31) / 32 * 32;
    if (pitch < size.width)
        throw streams::usage_error("--max-width " + std::to_string(pitch) + " is below the frame width " +
                                   std::to_string(size.width));
    // The host's fields are 32-bit: the pitch itself, and the gap in bytes after each row.
    if (pitch > std::numeric_limits<std::int32_t>::max() ||
        (pitch - size.width) * std::int64_t{sizeof(PIXEL_YC)} > std::numeric_limits<std::int32_t>::max())
        throw streams::usage_error("--max-width " + std::to_string(pitch) + " is too large for a frame " +
                                   std::to_string(size.width) + " pixels wide");
    // The distance in bytes from the first row to the last: 1920x1080 with pitch 1920 gives 1079 *
    // 1920 * 6 = 12430080. The height must be at least 1, because 0 - 1 would wrap in unsigned
    // arithmetic. Where ptrdiff_t is 32 bits wide, the limit is 1073741823 bytes.
    const std::uint64_t bytes = (std::uint64_t(size.height) - 1) * std::uint64_t(pitch) * sizeof(PIXEL_YC);
    if (bytes > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / 2)
        throw streams::usage_error("a " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                                   " frame with row pitch " + std::to_string(pitch) + " does not fit in memory");
    // The cast cannot change the value, since the checks above hold the pitch between the frame
    // width and the largest int32_t.
    return static_cast<std::int32_t>(pitch);
}

} // namespace kelvo::cli
