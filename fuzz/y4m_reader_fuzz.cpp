// Fuzzes the Y4M stream reader and the conversion to the editor's pixels and back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        kelvo::streams::y4m::reader reader(in);
        const kelvo::streams::y4m::format& fmt = reader.format();
        // Keep each input cheap: the reader's own bounds allow frames far larger than this.
        if (static_cast<std::int64_t>(fmt.width) * fmt.height > 1 << 16)
            return 0;
        const kelvo::streams::y4m::yc_converter convert(fmt);
        std::vector<PIXEL_YC> pixels(static_cast<std::size_t>(fmt.width) * fmt.height);
        kelvo::streams::y4m::frame f, back;
        for (int n = 0; n < 4 && reader.read(f); ++n) {
            convert.to_yc(f, pixels.data(), fmt.width);
            convert.from_yc(pixels.data(), fmt.width, f, back);
            // Unchanged pixels must come back as the frame was read.
            if (back.size() != f.size() || std::memcmp(back.data(), f.data(), f.size()) != 0)
                __builtin_trap();
        }
    } catch (const kelvo::streams::y4m::error&) {
        // A fault named to the user: the expected outcome for most inputs.
    }
    return 0;
}
