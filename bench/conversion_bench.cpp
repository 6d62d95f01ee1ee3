// kelvo's per-frame work beside the kernel: a 1920x1080 Y4M frame into the editor's pixels
// (to_yc) and the filtered pixels back (from_yc), in each code this processor runs, for 8-bit
// 4:2:0, 4:2:2, 4:1:1, 4:4:4 and mono, 10-bit 4:2:0 and 16-bit 4:4:4, plus a copy of the frame's
// bytes as the memory-traffic bound of one pass.
//
//   to_yc/FORMAT/CODE     one noisy frame's samples to pixels (CODE: portable, sse2, avx2)
//   from_yc/FORMAT/CODE   filtered pixels back, about half of them changed by the filter
//   to_yc/FORMAT/CODE/band, from_yc/FORMAT/CODE/band
//                         the same for the frame's first 16 rows only, over and over: the
//                         converted band stays in the cache, as in kelvo's per-band pipeline
//   copy/FORMAT           memcpy of the frame's bytes
//
// Every benchmark reports frames per second (items_per_second) and Mpx/s, megapixels a second.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"

namespace kelvo::streams::y4m {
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

constexpr std::int32_t band_rows = 16;

void count(benchmark::State& state, const sample_frame& f, std::int32_t rows)
{
    const auto calls = static_cast<std::int64_t>(state.iterations());
    state.SetItemsProcessed(calls);
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(calls) * f.fmt.width * rows / 1e6,
                                                 benchmark::Counter::kIsRate);
}

// rows: the frame's height, or band_rows.
void to_yc(benchmark::State& state, const char* colour_space, yc_converter::code code, bool band)
{
    sample_frame f(colour_space);
    const std::int32_t rows = band ? band_rows : f.fmt.height;
    for (auto _ : state) {
        f.conv.to_yc_rows(f.source, 0, rows, f.pixels.data(), f.fmt.width, code);
        benchmark::ClobberMemory();
    }
    count(state, f, rows);
}

void from_yc(benchmark::State& state, const char* colour_space, yc_converter::code code, bool band)
{
    sample_frame f(colour_space);
    const std::int32_t rows = band ? band_rows : f.fmt.height;
    f.conv.prepare_back(f.source, f.out);
    for (auto _ : state) {
        f.conv.from_yc_rows(f.filtered.data(), f.fmt.width, f.source, f.out, 0, rows, code);
        benchmark::ClobberMemory();
    }
    count(state, f, rows);
}

void copy(benchmark::State& state, const char* colour_space)
{
    sample_frame f(colour_space);
    for (auto _ : state) {
        std::memcpy(f.out.data(), f.source.data(), f.source.size());
        benchmark::ClobberMemory();
    }
    count(state, f, f.fmt.height);
}

const char* const formats[] = {"420jpeg", "422", "411", "444", "mono", "420p10", "444p16"};

struct named_code {
    const char* name;
    yc_converter::code code;
};
const named_code codes[] = {{"portable", yc_converter::code::portable},
                            {"sse2", yc_converter::code::sse2},
                            {"avx2", yc_converter::code::avx2}};

const bool registered = [] {
    for (const char* cs : formats) {
        for (const named_code& c : codes) {
            if (!yc_converter::available(c.code))
                continue;
            for (const bool band : {false, true}) {
                const std::string at = std::string("/") + cs + "/" + c.name + (band ? "/band" : "");
                const auto unit = band ? benchmark::kMicrosecond : benchmark::kMillisecond;
                benchmark::RegisterBenchmark(("to_yc" + at).c_str(), to_yc, cs, c.code, band)->Unit(unit);
                benchmark::RegisterBenchmark(("from_yc" + at).c_str(), from_yc, cs, c.code, band)->Unit(unit);
            }
        }
        benchmark::RegisterBenchmark((std::string("copy/") + cs).c_str(), copy, cs)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
} // namespace kelvo::streams::y4m

BENCHMARK_MAIN();
