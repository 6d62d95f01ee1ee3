#include "kelvo/streams/formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "kelvo/streams/y4m_io.h"
#include "kelvo/streams/yc48.h"

namespace kelvo::streams {
namespace {

const stream_format formats[] = {
    {"yc48", true, nullptr, "raw yc48 frames", "INPUT is raw frames of the editor's pixels (PIXEL_YC, no header)",
     nullptr, nullptr, "for raw frames of the editor's pixels give --format yc48 --size WxH", nullptr, false,
     [](input_source& input, const std::optional<frame_size>& size) { return open_yc48_reader(input, *size); },
     [](output_target& output, const frame_reader&) { return open_yc48_writer(output); }},
    {"y4m", false, "y4m", "a Y4M stream", "INPUT must be YUV4MPEG2", "YUV4MPEG2 ", "YUV4MPEG2, known by its header",
     nullptr,
     // Every frame once, as decoded (no repeats to a constant rate), with no progress of its own
     // beside kelvo's line; -strict -1 for the depths and alpha ffmpeg calls unofficial.
     "ffmpeg -nostats -loglevel error -i INPUT -fps_mode passthrough -strict -1 -f yuv4mpegpipe - | kelvo - OUTPUT",
     true, [](input_source& input, const std::optional<frame_size>&) { return open_y4m_reader(input); },
     [](output_target& output, const frame_reader& reader) {
         return open_y4m_writer(output, reader.stream_header());
     }},
};

// What a file's name ends with after its last dot, lower case; empty for none ("-" as well).
std::string lower_extension(const std::string& name)
{
    if (is_standard_stream(name))
        return {};
    std::string extension = std::filesystem::path(name).extension().string();
    if (extension.size() < 2)
        return {};
    extension.erase(0, 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace

const stream_format* find_format(std::string_view name)
{
    for (const stream_format& f : formats)
        if (name == f.name)
            return &f;
    return nullptr;
}

std::string shell_word(const std::string& name, const std::string& placeholder)
{
    const auto plain = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./:@+=,-").find(c) != std::string_view::npos;
    };
    // Within double quotes sh still reads $ ` and " (and a backslash before them), bash ! too,
    // PowerShell $ and `; a backslash at the end would take the closing quote, in Windows' own
    // reading of a command line as in sh; cmd reads % only where a variable of that name exists.
    const auto quotable = [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && std::string_view("$`\"!").find(c) == std::string_view::npos;
    };
    if (name.empty())
        return placeholder;
    if (std::all_of(name.begin(), name.end(), plain))
        return name;
    if (std::all_of(name.begin(), name.end(), quotable) && name.back() != '\\')
        return '"' + name + '"';
    return placeholder;
}

const stream_format& input_format(input_source& input, const std::optional<std::string>& format,
                                  const std::string& input_name, const std::string& output_name)
{
    if (format)
        return *find_format(*format);
    // An empty or cut-off start of a signature goes to that format's reader too, which says
    // precisely what is missing.
    std::string known;
    const stream_format* converted = nullptr;
    for (const stream_format& f : formats) {
        if (f.signature == nullptr)
            continue;
        const std::string_view signature = f.signature;
        if (signature.starts_with(input.peek(signature.size())))
            return f;
        known += (known.empty() ? "" : " or ") + std::string(f.contents);
        if (converted == nullptr && f.made_by != nullptr)
            converted = &f;
    }
    // Raw frames carry no mark of their own: only a name that says their format tells that
    // --format was forgotten. Anything else is video for ffmpeg to convert.
    std::string give;
    for (const stream_format& f : formats)
        if (f.signature == nullptr && f.give_it != nullptr &&
            (lower_extension(input_name) == f.name || lower_extension(output_name) == f.name))
            give += (give.empty() ? "" : "; ") + std::string(f.give_it);
    if (!give.empty() || converted == nullptr)
        throw input_error(input.path() + ": not " + known + (give.empty() ? "" : " (" + give + ")"));
    // Both places found before either name goes in (a name may hold the other's word); OUTPUT,
    // which stands after INPUT, goes in first, so that INPUT's place stays where it was found.
    std::string command = converted->made_by;
    const std::size_t input_at = command.find("INPUT"), output_at = command.find("OUTPUT");
    command.replace(output_at, std::string_view("OUTPUT").size(), shell_word(output_name, "OUTPUT"));
    command.replace(input_at, std::string_view("INPUT").size(),
                    is_standard_stream(input_name) ? std::string("INPUT") : shell_word(input_name, "INPUT"));
    throw input_error(input.path() + ": not " + known + ", which is what kelvo reads; convert it with ffmpeg: " +
                      command);
}

std::string output_name_warning(const std::string& output, const stream_format& format)
{
    if (is_standard_stream(output))
        return {};
    const std::string extension = lower_extension(output);
    if (extension.empty())
        return {};
    // A format without a name of its own is contradicted only by another format's name.
    bool contradicts = format.extension != nullptr && extension != format.extension;
    for (const stream_format& f : formats)
        contradicts = contradicts || (&f != &format && f.extension != nullptr && extension == f.extension);
    if (!contradicts)
        return {};
    std::string warning = "warning: " + output + " gets " + format.contents +
                          " whatever its name says: kelvo writes its input's format";
    if (format.ffmpeg_reads)
        warning += " (for another, pipe it into ffmpeg: kelvo INPUT - | ffmpeg -i - " + output + ")";
    return warning;
}

std::string format_names()
{
    std::string names;
    for (const stream_format& f : formats)
        names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

const char* format_help()
{
    // Built in place, not on the heap: the option table takes it before main, where running out
    // of memory could not be answered.
    static const auto help = [] {
        std::array<char, 1024> text{};
        std::size_t n = 0;
        const auto put = [&](const char* s) {
            for (; *s != '\0' && n + 1 < text.size(); ++s)
                text[n++] = *s;
        };
        for (const stream_format& f : formats) {
            put(&f == formats ? "" : ";\n");
            put(f.name);
            put(": ");
            put(f.help);
        }
        put(". Default: ");
        bool first = true;
        for (const stream_format& f : formats) {
            if (f.known_by != nullptr) {
                put(first ? "" : ", or ");
                put(f.known_by);
                first = false;
            }
        }
        return text;
    }();
    return help.data();
}

} // namespace kelvo::streams
