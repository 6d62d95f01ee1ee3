/*
 * Ties each format name to the functions that open its reader and writer, and picks an entry by
 * name or from the input's name. Lookups hand out pointers and references into one constant table,
 * so they stay valid for the whole run.
 */
#include "tools/kelvo/formats.h"

#include "tools/kelvo/y4m_io.h"
#include "tools/kelvo/yc48.h"

namespace kelvo::cli {
namespace {

// default_format falls back on entry 0, so yc48 must stay first. Its reader dereferences `size`
// unchecked; parse_arguments refuses a needs_size format without --size.
const stream_format formats[] = {
    {"yc48", true,
     [](input_source& input, const std::optional<frame_size>& size) { return open_yc48_reader(input, *size); },
     [](output_target& output, const frame_reader& reader) { return open_yc48_writer(output, reader.size()); }},
    {"y4m", false, [](input_source& input, const std::optional<frame_size>&) { return open_y4m_reader(input); },
     [](output_target& output, const frame_reader& reader) { return open_y4m_writer(output, reader); }},
};

} // namespace

const stream_format* find_format(std::string_view name)
{
    for (const stream_format& f : formats)
        if (name == f.name)
            return &f;
    return nullptr;
}

const stream_format& default_format(const std::string& input)
{
    // Y4M for standard input and for .y4m names; raw yc48 otherwise.
    const std::string_view name(input);
    const bool y4m = is_standard_stream(input) ||
                     (name.size() >= 4 && (name.ends_with(".y4m") || name.ends_with(".Y4M")));
    // The lookup is dereferenced at once, so the table must keep an entry named y4m.
    return y4m ? *find_format("y4m") : formats[0];
}

std::string format_names()
{
    std::string names;
    for (const stream_format& f : formats)
        names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

} // namespace kelvo::cli
