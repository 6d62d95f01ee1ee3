// kelvo's per-frame work beside the kernel: a 1920x1080 Y4M frame into the editor's pixels
// (to_yc) and the filtered pixels back (from_yc), for the formats the side-by-side in ./run bench
// reads, plus a copy of the frame's bytes as the memory-traffic bound of one pass.
//
//   to_yc/FORMAT     one noisy frame's samples to pixels
//   from_yc/FORMAT   filtered pixels back, about half of them changed by the filter
//   copy/FORMAT      memcpy of the frame's bytes
//
// Every benchmark reports frames per second (items_per_second).
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/y4m/y4m.h"
#include "tools/y4m/yc_conversion.h"

namespace kelvo::y4m {
namespace {

struct sample_frame {
    explicit sample_frame(const char* colour_space)
        : fmt(parse_header(std::string("YUV4MPEG2 W1920 H1080 F25:1 C") + colour_space)), conv(fmt),
          pixels(static_cast<std::size_t>(fmt.width) * fmt.height)
    {
        std::mt19937 rng(7);
        source.resize(fmt.frame_bytes());
        // Mid-grey picture with noise of a few codes, as a camera gives.
        std::normal_distribution<double> noise(0.0, 3.0);
        const double scale = fmt.depth > 8 ? static_cast<double>(1 << (fmt.depth - 8)) : 1.0;
        const std::size_t samples = fmt.depth > 8 ? source.size() / 2 : source.size();
        for (std::size_t i = 0; i < samples; ++i) {
            const double code = (128.0 + noise(rng)) * scale;
            if (fmt.depth > 8)
                source.words()[i] = static_cast<std::uint16_t>(code);
            else
                source.data()[i] = static_cast<unsigned char>(code);
        }
        conv.to_yc(source, pixels.data(), fmt.width);
        // What the filter makes of it: about half the values moved by one or two steps.
        filtered = pixels;
        for (auto& p : filtered) {
            const std::uint32_t r = rng();
            p.y = static_cast<std::int16_t>(p.y + (r & 1) * ((r >> 1) & 1 ? 1 : -2));
            p.cb = static_cast<std::int16_t>(p.cb + ((r >> 2) & 1));
            p.cr = static_cast<std::int16_t>(p.cr - ((r >> 3) & 1));
        }
        out.resize(fmt.frame_bytes());
    }

    format fmt;
    yc_converter conv;
    frame source, out;
    std::vector<PIXEL_YC> pixels, filtered;
};

void to_yc(benchmark::State& state, const char* colour_space)
{
    sample_frame f(colour_space);
    for (auto _ : state) {
        f.conv.to_yc(f.source, f.pixels.data(), f.fmt.width);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void from_yc(benchmark::State& state, const char* colour_space)
{
    sample_frame f(colour_space);
    for (auto _ : state) {
        f.conv.from_yc(f.filtered.data(), f.fmt.width, f.source, f.out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void copy(benchmark::State& state, const char* colour_space)
{
    sample_frame f(colour_space);
    for (auto _ : state) {
        std::memcpy(f.out.data(), f.source.data(), f.source.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

const char* const formats[] = {"420jpeg", "444p16", "420p10"};

const bool registered = [] {
    for (const char* cs : formats) {
        benchmark::RegisterBenchmark((std::string("to_yc/") + cs).c_str(), to_yc, cs)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("from_yc/") + cs).c_str(), from_yc, cs)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("copy/") + cs).c_str(), copy, cs)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
} // namespace kelvo::y4m

BENCHMARK_MAIN();
