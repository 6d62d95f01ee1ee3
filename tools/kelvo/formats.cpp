#include "tools/kelvo/formats.h"

#include "tools/kelvo/yc48.h"

namespace kelvo::cli {
namespace {

const stream_format formats[] = {
    {"yc48", true,
     [](input_source& input, const std::optional<frame_size>& size) { return open_yc48_reader(input, *size); },
     [](output_target& output, const frame_reader& reader) { return open_yc48_writer(output, reader.size()); }},
};

} // namespace

const stream_format* find_format(std::string_view name)
{
    for (const stream_format& f : formats)
        if (name == f.name)
            return &f;
    return nullptr;
}

const stream_format& default_format(const std::string&)
{
    return formats[0];
}

std::string format_names()
{
    std::string names;
    for (const stream_format& f : formats)
        names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

} // namespace kelvo::cli
