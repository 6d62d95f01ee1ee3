#include "kelvo/streams/formats.h"

#include <array>
#include <cctype>
#include <filesystem>

#include "kelvo/streams/y4m_io.h"
#include "kelvo/streams/yc48.h"

namespace kelvo::cli {
namespace {

const stream_format formats[] = {
    {"yc48", true, nullptr, "raw yc48 frames", "INPUT is raw frames of the editor's pixels (PIXEL_YC, no header)",
     nullptr, nullptr, "for raw frames of the editor's pixels give --format yc48 --size WxH", false,
     [](input_source& input, const std::optional<frame_size>& size) { return open_yc48_reader(input, *size); },
     [](output_target& output, const frame_reader&) { return open_yc48_writer(output); }},
    {"y4m", false, "y4m", "a Y4M stream", "INPUT must be YUV4MPEG2", "YUV4MPEG2 ", "YUV4MPEG2, known by its header",
     nullptr, true, [](input_source& input, const std::optional<frame_size>&) { return open_y4m_reader(input); },
     [](output_target& output, const frame_reader& reader) {
         return open_y4m_writer(output, reader.stream_header());
     }},
};

} // namespace

const stream_format* find_format(std::string_view name)
{
    for (const stream_format& f : formats)
        if (name == f.name)
            return &f;
    return nullptr;
}

const stream_format& input_format(input_source& input, const std::optional<std::string>& format)
{
    if (format)
        return *find_format(*format);
    // An empty or cut-off start of a signature goes to that format's reader too, which says
    // precisely what is missing.
    std::string known, give;
    for (const stream_format& f : formats) {
        if (f.signature == nullptr) {
            give += (give.empty() ? "" : "; ") + std::string(f.give_it);
            continue;
        }
        const std::string_view signature = f.signature;
        if (signature.starts_with(input.peek(signature.size())))
            return f;
        known += (known.empty() ? "" : " or ") + std::string(f.contents);
    }
    throw input_error(input.path() + ": not " + known + " (" + give + ")");
}

std::string output_name_warning(const std::string& output, const stream_format& format)
{
    if (is_standard_stream(output))
        return {};
    std::string extension = std::filesystem::path(output).extension().string();
    if (extension.size() < 2)
        return {};
    extension.erase(0, 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

} // namespace kelvo::cli
