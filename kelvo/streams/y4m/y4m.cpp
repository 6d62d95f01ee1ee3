/*
 * Turns YUV4MPEG2 text and planes into a format and frames, and back into bytes. The reader's
 * constructor takes the header line and parse_header checks it into a format, whose frame_bytes()
 * then tells read() how many sample bytes follow each FRAME line, since the stream itself gives no
 * lengths. Lines come in through read_line, which reports a status and leaves its callers to
 * decide whether that is an error or the end. The writer mirrors this: the header goes out on
 * construction, then each frame with its own parameters. Faults are thrown as error, and the frame
 * counters number the messages.
 */
#include "kelvo/streams/y4m/y4m.h"

#include <cstring>

#include <bit>
#include <charconv>

namespace kelvo::streams::y4m {
namespace {

// Samples go between stream and memory with no byte swapping, and wide ones in the stream are
// little-endian, so words() gives right values only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "wide samples are read in place");

constexpr std::string_view stream_magic = "YUV4MPEG2";
constexpr std::string_view frame_magic = "FRAME";

// Being noreturn, the fail helpers can end a switch case without a break.
[[noreturn]] void fail_header(const std::string& what) { throw error("Y4M header: " + what); }
[[noreturn]] void fail_frame(std::int64_t n, const std::string& what)
{
    throw error("Y4M frame " + std::to_string(n) + ": " + what);
}

// Text from a stream, made safe to show in a message.
std::string shown(std::string_view text)
{
    // Takes at most 24 characters and puts '?' for each byte outside printable ASCII, so a
    // 30-character tag shows as its first 24 and "...".
    std::string out;
    for (char c : text.substr(0, 24))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > 24)
        out += "...";
    return out;
}

// end_before_line means that not one byte was left: a normal end between frames, but an error
// where the header should be.
enum class line_status { ok, end_before_line, truncated, too_long, wrong_start };

// Reads one line up to its newline (not kept), at most max_line bytes. Stops as soon as the text
// read so far cannot begin with `start`, so garbage is not read far.
line_status read_line(std::streambuf& in, std::string& line, std::string_view start)
{
    line.clear();
    for (;;) {
        // Taken byte by byte so that the stream stands right after the newline, where a frame's
        // samples begin.
        const int c = in.sbumpc();
        if (c == std::char_traits<char>::eof())
            return line.empty() ? line_status::end_before_line : line_status::truncated;
        // A line may end while still matching: "FRA" passes the check on each character but is
        // shorter than "FRAME", so it is a wrong start.
        if (c == '\n')
            return line.size() < start.size() || line.compare(0, start.size(), start) != 0
                       ? line_status::wrong_start
                       : line_status::ok;
        line += static_cast<char>(c);
        // Only the newest character needs comparing, as the earlier ones matched when they were
        // added.
        if (line.size() <= start.size() && line.back() != start[line.size() - 1])
            return line_status::wrong_start;
        if (line.size() > max_line)
            return line_status::too_long;
    }
}

bool parse_count(std::string_view text, std::int64_t& value)
{
    // Ten digits at most always fit in 64 bits, so a longer text is refused before it is
    // converted.
    if (text.empty() || text.size() > 10)
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, which refuses "12a"; from_chars takes a minus sign, hence the test
    // for negative values.
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Zeros pass here, so 0:0 is a valid aspect while the F tag refuses it itself. r.num may already
// be set when this returns false.
bool parse_ratio(std::string_view text, ratio& r)
{
    const auto colon = text.find(':');
    return colon != std::string_view::npos && parse_count(text.substr(0, colon), r.num) &&
           parse_count(text.substr(colon + 1), r.den);
}

struct colour_space_entry {
    std::string_view name;
    int depth;
    bool has_chroma;
    bool has_alpha;
    int shift_x, shift_y;
};

// The shifts are log2 divisors of the luma size: 411 with 2, 0 has chroma a quarter as wide and of
// full height.
constexpr colour_space_entry colour_spaces[] = {
    {"420jpeg", 8, true, false, 1, 1},    {"420mpeg2", 8, true, false, 1, 1},
    {"420paldv", 8, true, false, 1, 1},   {"420", 8, true, false, 1, 1},
    {"411", 8, true, false, 2, 0},        {"422", 8, true, false, 1, 0},
    {"444", 8, true, false, 0, 0},        {"444alpha", 8, true, true, 0, 0},
    {"mono", 8, false, false, 0, 0},
};

// Wider samples: C420pD, C422pD, C444pD and CmonoD.
constexpr int wide_depths[] = {9, 10, 12, 14, 16};

// Leaves f untouched when the name is unknown. Names must match exactly, case included.
bool find_colour_space(std::string_view name, format& f)
{
    for (const auto& e : colour_spaces) {
        if (e.name == name) {
            f.depth = e.depth;
            f.has_chroma = e.has_chroma;
            f.has_alpha = e.has_alpha;
            f.chroma_shift_x = e.shift_x;
            f.chroma_shift_y = e.shift_y;
            return true;
        }
    }
    for (int d : wide_depths) {
        const std::string digits = std::to_string(d);
        const struct { std::string_view prefix; bool chroma; int sx, sy; } wide[] = {
            {"420p", true, 1, 1}, {"422p", true, 1, 0}, {"444p", true, 0, 0}, {"mono", false, 0, 0}};
        for (const auto& w : wide) {
            // Equal lengths make prefix and digits cover the whole name: "420p10" is 4 + 2
            // characters and matches depth 10, while "420p010" has 7 and does not.
            if (name.size() == w.prefix.size() + digits.size() && name.starts_with(w.prefix) &&
                name.ends_with(digits)) {
                f.depth = d;
                f.has_chroma = w.chroma;
                f.has_alpha = false;
                f.chroma_shift_x = w.sx;
                f.chroma_shift_y = w.sy;
                return true;
            }
        }
    }
    return false;
}

// The tag still has its letter, which the message shows. Refusing 0 here lets parse_header take a
// width or height of 0 to mean that the tag was missing.
std::int32_t parse_dimension(const std::string& tag, const char* what)
{
    std::int64_t v = 0;
    if (!parse_count(std::string_view(tag).substr(1), v))
        fail_header(std::string("bad ") + what + " '" + shown(tag) + "'");
    if (v < 1 || v > max_dimension)
        fail_header(std::string(what) + " " + std::to_string(v) + " is out of range (1 to " +
                    std::to_string(max_dimension) + ")");
    return static_cast<std::int32_t>(v);
}

} // namespace

std::size_t format::luma_plane_bytes() const
{
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sample_bytes();
}

std::size_t format::chroma_plane_bytes() const
{
    return static_cast<std::size_t>(chroma_width()) * static_cast<std::size_t>(chroma_height()) * sample_bytes();
}

std::size_t format::frame_bytes() const
{
    // Alpha is as large as luma, and chroma planes are 0 bytes for mono. A 5x5 frame in 8-bit
    // 4:2:0 has 3x3 chroma, as odd sizes round up: 25 + 2 * 9 = 43 bytes.
    return luma_plane_bytes() * (has_alpha ? 2 : 1) + 2 * chroma_plane_bytes();
}

// Built from the tags alone, so a default such as 420jpeg is not added where the input had no C
// tag. Tags are joined by one blank, even where the input had several.
std::string format::header() const
{
    std::string line(stream_magic);
    for (const auto& t : tags)
        line += ' ' + t;
    line += '\n';
    return line;
}

format parse_header(std::string_view line)
{
    // The bare magic passes, to fail below for its missing width; "YUV4MPEG2X" does not.
    if (!line.starts_with(stream_magic) || (line.size() > stream_magic.size() && line[stream_magic.size()] != ' '))
        throw error("not a Y4M stream: it does not begin with 'YUV4MPEG2 '");
    format f;
    f.colour_space = "420jpeg";
    bool seen[128] = {};
    std::string_view rest = line.substr(stream_magic.size());
    while (!rest.empty()) {
        const auto blank = rest.find(' ');
        const std::string tag(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (tag.empty())
            continue; // a doubled or trailing blank
        const char letter = tag[0];
        // X tags may repeat, since each can carry a different extension; of several COLORRANGE
        // values the last one counts.
        if (letter != 'X' && static_cast<unsigned char>(letter) < 128) {
            if (seen[static_cast<unsigned char>(letter)])
                fail_header(std::string("tag ") + letter + " is given twice");
            seen[static_cast<unsigned char>(letter)] = true;
        }
        const std::string_view value = std::string_view(tag).substr(1);
        switch (letter) {
        case 'W': f.width = parse_dimension(tag, "width"); break;
        case 'H': f.height = parse_dimension(tag, "height"); break;
        case 'F':
            if (!parse_ratio(value, f.frame_rate) || f.frame_rate.num == 0 || f.frame_rate.den == 0)
                fail_header("bad frame rate '" + shown(tag) + "' (expected Fn:d, both above 0)");
            break;
        case 'A':
            if (!parse_ratio(value, f.aspect))
                fail_header("bad pixel aspect '" + shown(tag) + "' (expected An:d)");
            break;
        case 'I':
            if (value.size() != 1 || std::string_view("ptbm?").find(value[0]) == std::string_view::npos)
                fail_header("bad interlacing '" + shown(tag) + "' (expected Ip, It, Ib, Im or I?)");
            f.interlacing = value[0];
            break;
        case 'C':
            if (!find_colour_space(value, f))
                fail_header("unsupported colour space '" + shown(tag) + "'");
            f.colour_space = std::string(value);
            break;
        case 'X':
            if (value == "COLORRANGE=FULL")
                f.full_range = true;
            else if (value == "COLORRANGE=LIMITED")
                f.full_range = false;
            break;
        default: break; // unknown tags are kept and written back
        }
        // Reached only by tags that passed their checks, unknown ones included, so header() can
        // repeat them in order.
        f.tags.push_back(tag);
    }
    if (f.width == 0)
        fail_header("width (W) is missing");
    if (f.height == 0)
        fail_header("height (H) is missing");
    // Each side can be in range and the area still too large: 16384x16384 is 268435456 pixels
    // against 33554432, which 8192x4096 just meets.
    if (std::int64_t{f.width} * f.height > max_pixels)
        fail_header("frame size " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                    " is too large (at most " + std::to_string(max_pixels) + " pixels)");
    if (!seen[static_cast<unsigned char>('C')])
        find_colour_space(f.colour_space, f);
    return f;
}

// lender is null or the same object as in, so lines and lent samples advance one stream.
reader::reader(std::streambuf& in, system::lending_buffer* lender) : in_(in), lender_(lender)
{
    std::string line;
    switch (read_line(in_, line, stream_magic)) {
    case line_status::ok: break;
    case line_status::end_before_line: throw error("empty input: no Y4M header");
    case line_status::truncated: fail_header("truncated (the stream ends inside it)");
    case line_status::too_long: fail_header("longer than " + std::to_string(max_line) + " bytes");
    case line_status::wrong_start: throw error("not a Y4M stream: it does not begin with 'YUV4MPEG2 '");
    }
    format_ = parse_header(line);
}

// The counter moves only once a frame is complete, so a failure names the frame being read.
bool reader::read(frame& f)
{
    std::string line;
    switch (read_line(in_, line, frame_magic)) {
    case line_status::ok: break;
    case line_status::end_before_line: return false;
    case line_status::truncated: fail_frame(frames_, "truncated frame header '" + shown(line) + "'");
    case line_status::too_long: fail_frame(frames_, "frame header longer than " + std::to_string(max_line) + " bytes");
    case line_status::wrong_start:
        fail_frame(frames_, "frame header '" + shown(line) + "' does not begin with 'FRAME'");
    }
    // read_line checked only the first five characters: "FRAMES" gets this far and is refused
    // here.
    if (line.size() > frame_magic.size() && line[frame_magic.size()] != ' ')
        fail_frame(frames_, "frame header '" + shown(line) + "' is not 'FRAME'");
    // The leading blank stays in, so the writer can append the parameters directly to "FRAME".
    f.parameters = line.substr(frame_magic.size());
    const std::size_t bytes = format_.frame_bytes();
    if (lender_ != nullptr) {
        // A null result falls through to the copying loop below, which reads the same number of
        // bytes.
        if (auto lent = lender_->lend(bytes)) {
            // Wide samples are read as 16-bit words: at an odd address they are copied.
            if (format_.depth <= 8 || reinterpret_cast<std::uintptr_t>(lent.get()) % 2 == 0) {
                f.lend(std::move(lent), bytes);
            } else {
                f.resize(bytes);
                std::memcpy(f.data(), lent.get(), bytes);
            }
            ++frames_;
            return true;
        }
    }
    f.resize(bytes);
    std::size_t got = 0;
    // sgetn may deliver less than asked, so it is repeated until the frame is full or nothing more
    // comes.
    while (got < bytes) {
        const std::streamsize n = in_.sgetn(reinterpret_cast<char*>(f.data()) + got,
                                            static_cast<std::streamsize>(bytes - got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes)
        fail_frame(frames_, "truncated: " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
    ++frames_;
    return true;
}

// Writing the header here puts it before any frame, and an output without frames still has one.
// The format is copied, but out must outlive the writer.
writer::writer(std::ostream& out, const y4m::format& fmt) : out_(out), format_(fmt)
{
    const std::string h = format_.header();
    put(h.data(), h.size());
}

void writer::write(const frame& f)
{
    // Checked before the FRAME line goes out, so a frame of the wrong size leaves no partial
    // output.
    if (f.size() != format_.frame_bytes())
        throw error("Y4M frame " + std::to_string(frames_) + ": " + std::to_string(f.size()) +
                    " bytes to write where the format has " + std::to_string(format_.frame_bytes()));
    const std::string h = std::string(frame_magic) + f.parameters + '\n';
    put(h.data(), h.size());
    // f is const, so this data() returns lent samples where there are any, else the owned storage.
    put(f.data(), f.size());
    ++frames_;
}

// The stream may buffer, so a write error can first show here. The writer never flushes by itself:
// its user has to call this after the last frame.
void writer::flush()
{
    if (!out_.flush())
        throw error("Y4M output: write failed");
}

void writer::put(const void* data, std::size_t bytes)
{
    if (!out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes)))
        throw error("Y4M output: write failed");
}

} // namespace kelvo::streams::y4m
