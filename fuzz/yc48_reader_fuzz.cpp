// Fuzzes kelvo's raw yc48 input as kelvo opens it: the first four bytes are the frame size (width
// and height less one, 16-bit little-endian each: 1 .. 65536 a side) given as --size, the rest is
// the file. Sizes whose products wrap in 32 bits must be refused or measured right: a regular file
// is accepted only when it holds a whole number of frames of the true size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "kelvo/cli/options.h"
#include "kelvo/streams/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::int64_t width = 1 + (data[0] | data[1] << 8), height = 1 + (data[2] | data[3] << 8);
    const kelvo::fuzz::scratch_file file(data + 4, size - 4);
    const std::uint64_t file_bytes = size - 4;
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(width * height) * sizeof(PIXEL_YC);
    try {
        const kelvo::cli::options opts = kelvo::cli::parse_arguments(
            {"--format", "yc48", "--size", std::to_string(width) + "x" + std::to_string(height), file.path(), "out"});
        kelvo::streams::input_source input(opts.input);
        const auto reader = kelvo::streams::find_format("yc48")->open_reader(input, opts.size);
        // Accepted: the file must be a whole number of frames, and the count the true one.
        if (file_bytes % frame_bytes != 0 || reader->frame_count() != static_cast<std::int64_t>(file_bytes / frame_bytes))
            __builtin_trap();
        kelvo::cli::destination_pitch(opts, reader->size());
        if (frame_bytes > (1u << 20))
            return 0; // larger frames are read the same way; keep each input cheap
        std::unique_ptr<kelvo::streams::frame_samples> samples;
        std::int64_t frames = 0;
        while (reader->read(samples))
            ++frames;
        if (frames != static_cast<std::int64_t>(file_bytes / frame_bytes))
            __builtin_trap();
    } catch (const std::exception&) {
        // A size kelvo refuses or a file that does not fit it: named to the user, as kelvo_main does.
    }
    return 0;
}
