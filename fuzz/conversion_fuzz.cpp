// Fuzzes the conversion to the editor's pixels and back on pixels the filter changed: every vector
// code this build and processor run must equal the portable code both ways, and a frame brought
// back in two bands must equal it brought back whole. Input: a format (colour space, depth, range),
// width 1..40, height 1..8, where the bands split, then the frame's samples, then per pixel a choice
// (kept, moved a little, or any value) and the values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/byte_source.h"
#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"

namespace {

using kelvo::fuzz::byte_source;
using kelvo::fuzz::clamp16;
using kelvo::streams::y4m::yc_converter;

std::vector<std::string> colour_spaces()
{
    std::vector<std::string> names = {"420jpeg", "411", "422", "444", "444alpha", "mono"};
    for (const char* depth : {"9", "10", "12", "14", "16"})
        for (const char* layout : {"420p", "422p", "444p", "mono"})
            names.push_back(std::string(layout) + depth);
    return names;
}

bool same(const kelvo::streams::y4m::frame& a, const kelvo::streams::y4m::frame& b)
{
    return a.size() == b.size() && a.parameters == b.parameters && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<std::string> spaces = colour_spaces();
    byte_source in{data, size};
    const std::uint8_t kind = in.next();
    const std::string& space = spaces[kind % spaces.size()];
    const bool full = kind / spaces.size() % 2 != 0;
    const std::int32_t w = 1 + in.next() % 40, h = 1 + in.next() % 8;
    const std::uint8_t split_choice = in.next();

    std::string header = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 C" + space +
                         (full ? " XCOLORRANGE=FULL" : "") + "\n";
    std::istringstream header_only(header);
    const kelvo::streams::y4m::format fmt = kelvo::streams::y4m::reader(header_only).format();
    std::string stream = header + "FRAME\n";
    for (std::size_t i = 0; i < fmt.frame_bytes(); ++i)
        stream += static_cast<char>(in.next());
    std::istringstream whole(stream);
    kelvo::streams::y4m::reader reader(whole);
    kelvo::streams::y4m::frame source;
    if (!reader.read(source))
        __builtin_trap();

    // Converters build tables of every code a sample can hold: the last few formats' are kept.
    static std::map<std::string, kelvo::streams::y4m::yc_converter> converters;
    if (converters.size() >= 64 && converters.count(header) == 0)
        converters.clear();
    const kelvo::streams::y4m::yc_converter& convert = converters.try_emplace(header, fmt).first->second;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    std::vector<PIXEL_YC> forward(pixels), other(pixels);
    convert.to_yc(source, forward.data(), w, kelvo::streams::y4m::yc_converter::code::portable);

    // The filter's output: each pixel kept, moved by up to 127 per component, or anything at all.
    std::vector<PIXEL_YC> changed = forward;
    for (PIXEL_YC& p : changed) {
        const std::uint8_t choice = in.next();
        if (choice >= 171)
            p = {in.next_word(), in.next_word(), in.next_word()};
        else if (choice >= 86)
            p = {clamp16(p.y + static_cast<std::int8_t>(in.next())), clamp16(p.cb + static_cast<std::int8_t>(in.next())),
                 clamp16(p.cr + static_cast<std::int8_t>(in.next()))};
    }
    kelvo::streams::y4m::frame back, vector_back;
    convert.from_yc(changed.data(), w, source, back, kelvo::streams::y4m::yc_converter::code::portable);

    for (const auto c : {kelvo::streams::y4m::yc_converter::code::best, kelvo::streams::y4m::yc_converter::code::sse2,
                         kelvo::streams::y4m::yc_converter::code::avx2}) {
        if (!kelvo::streams::y4m::yc_converter::available(c))
            continue;
        convert.to_yc(source, other.data(), w, c);
        if (std::memcmp(other.data(), forward.data(), pixels * sizeof(PIXEL_YC)) != 0)
            __builtin_trap();
        convert.from_yc(changed.data(), w, source, vector_back, c);
        if (!same(vector_back, back))
            __builtin_trap();
    }

    // Two bands split at a chroma row boundary, as bands of one frame come back on their own.
    const std::int32_t chroma_rows = 1 << fmt.chroma_shift_y;
    const std::int32_t split = std::min(h, split_choice % (h / chroma_rows + 1) * chroma_rows);
    kelvo::streams::y4m::frame banded;
    convert.prepare_back(source, banded);
    convert.from_yc_rows(changed.data() + static_cast<std::size_t>(split) * w, w, source, banded, split, h);
    convert.from_yc_rows(changed.data(), w, source, banded, 0, split);
    if (!same(banded, back))
        __builtin_trap();
    return 0;
}
