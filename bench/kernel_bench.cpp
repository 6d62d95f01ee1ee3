// The SSE and AVX2 builds' vector kernels beside the plain kernel and a memory-traffic bound, per
// range, over a 1920x1080 window of noisy frames; and the range 3 kernels over sizes from 64x64 to
// 3840x2160.
//
//   plain/range:R        the plain kernel with the SSE build's rounding, same compiler flags
//   sse/range:R          the Kelvo_SSE kernel for range R
//   avx2/range:R         the Kelvo_AVX2 kernel for range R (skipped on a processor without AVX2)
//   memcpy/range:R       copying the 2R + 1 source frames and one destination frame once each
//   sse/range:3/size:WxH the range 3 kernel over other frame sizes; avx2/range:3/size:WxH likewise
//   sse/range:R/staggered  the images at different offsets modulo the page size (see below);
//                        avx2/range:R/staggered likewise
//
// Every benchmark reports pixels per second (items_per_second). At the end a table gives, per
// range, sse against plain (how many times faster), sse against memcpy (how many times slower),
// and avx2 against sse and against memcpy.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine/kernels.h"
#include "engine/plain_reference.h"

namespace kelvo {
namespace {

constexpr std::uint32_t default_strength = 6;
constexpr int hd_width = 1920, hd_height = 1080;

// A still picture with noise in every frame and, now and then, an unrelated value (motion): the
// weights then spread from 0 to 256 as in real video.
struct noisy_window {
    static constexpr std::size_t stagger_pixels = 43; // 258 bytes

    noisy_window(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h)
    {
        std::uint32_t state = 0x9E3779B9u;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        auto any_pixel = [&next] {
            return PIXEL_YC{static_cast<std::int16_t>(next() % 4096), static_cast<std::int16_t>(next() % 4096 - 2048),
                            static_cast<std::int16_t>(next() % 4096 - 2048)};
        };
        std::vector<PIXEL_YC> still(pixels + max_window * stagger_pixels);
        for (auto& p : still)
            p = any_pixel();
        for (auto& frame : frames) {
            frame.resize(pixels + max_window * stagger_pixels);
            for (std::size_t i = 0; i < frame.size(); ++i) {
                const std::uint32_t r = next();
                // Noise of -20 .. 20 per component from three fields of one draw.
                auto noise = [r](int shift) { return static_cast<int>((r >> shift) % 41) - 20; };
                frame[i] = r % 16 == 0 ? any_pixel()
                                       : PIXEL_YC{static_cast<std::int16_t>(still[i].y + noise(4)),
                                                  static_cast<std::int16_t>(still[i].cb + noise(12)),
                                                  static_cast<std::int16_t>(still[i].cr + noise(20))};
            }
        }
        dest.assign(pixels, PIXEL_YC{});
    }

    // The block for range r, centred on the middle frame. Staggered, slot i starts i * stagger_pixels
    // into its frame, so that no two images share an address modulo the page size; otherwise each
    // starts where its allocation does, as separately allocated frames do.
    window_state block(int range, bool staggered = false)
    {
        window_state s{};
        for (int i = 0; i <= 2 * range; ++i)
            s.window_frames[i] = frames[max_range - range + i].data() + (staggered ? i * stagger_pixels : 0);
        s.geometry = {width, height, 0, dest.data()};
        return s;
    }

    int width, height;
    std::size_t pixels;
    std::vector<PIXEL_YC> frames[max_window];
    std::vector<PIXEL_YC> dest;
};

// The 1920x1080 window stays for the whole run; one other size is kept at a time.
noisy_window& window_of(int w, int h)
{
    static std::unique_ptr<noisy_window> hd, other;
    std::unique_ptr<noisy_window>& slot = w == hd_width && h == hd_height ? hd : other;
    if (!slot || slot->width != w || slot->height != h) {
        slot.reset();
        slot = std::make_unique<noisy_window>(w, h);
    }
    return *slot;
}

const recip_pair* recip_table()
{
    static const std::vector<recip_pair> table = [] {
        std::vector<recip_pair> t(recip_max_weight + 2); // the SSE build's table, extra entry included
        build_recip_table(t.data(), t.size());
        return t;
    }();
    return table.data();
}

kernel_constants constants()
{
    kernel_constants k = initial_kernel_constants;
    k.strength_shift = default_strength;
    return k;
}

void vector_kernel(benchmark::State& state, const kernel_fn* kernels, int range, int w, int h, bool staggered)
{
    noisy_window& win = window_of(w, h);
    const kernel_constants k = constants();
    for (auto _ : state) {
        window_state block = win.block(range, staggered); // the kernel moves the block's cursors
        kernels[range - 1](block, k, recip_table());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * w * h);
}

void sse_kernel(benchmark::State& state, int range, int w, int h, bool staggered)
{
    vector_kernel(state, sse::smooth_kernels, range, w, h, staggered);
}

void avx2_kernel(benchmark::State& state, int range, int w, int h, bool staggered)
{
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("this processor (or its system) cannot run the AVX2 kernels");
        return;
    }
    vector_kernel(state, avx2::smooth_kernels, range, w, h, staggered);
}

void plain_kernel(benchmark::State& state, int range)
{
    noisy_window& win = window_of(hd_width, hd_height);
    const kernel_constants k = constants();
    for (auto _ : state) {
        const window_state block = win.block(range);
        reference::plain_smooth_sse(block, range, k, recip_table());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * hd_width * hd_height);
}

// The traffic of moving the window: each source frame and the destination copied once, each into
// a frame of its own.
void memcpy_bound(benchmark::State& state, int range)
{
    noisy_window& win = window_of(hd_width, hd_height);
    const std::size_t bytes = win.pixels * sizeof(PIXEL_YC);
    std::vector<std::vector<PIXEL_YC>> copies(2 * range + 2, std::vector<PIXEL_YC>(win.pixels));
    for (auto _ : state) {
        for (int i = 0; i <= 2 * range; ++i)
            std::memcpy(copies[i].data(), win.frames[max_range - range + i].data(), bytes);
        std::memcpy(copies.back().data(), win.dest.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * hd_width * hd_height);
}

// The console report, then per range the ratios of the three families.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            const auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end())
                continue;
            // With repetitions, the median stands for the family; otherwise the one run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            rates_[run.run_name.function_name] = rate->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::FILE* out = stdout;
        std::fflush(out);
        std::fprintf(out, "\n%-6s %12s %12s %12s %14s %16s %18s %12s %12s %16s %18s\n", "range", "plain Mpx/s",
                     "sse Mpx/s", "memcpy Mpx/s", "sse vs plain", "sse vs memcpy", "staggered Mpx/s",
                     "avx2 Mpx/s", "avx2 vs sse", "avx2 vs memcpy", "staggered Mpx/s");
        for (int r = 1; r <= max_range; ++r) {
            const double plain = rate("plain", r), sse = rate("sse", r), copy = rate("memcpy", r);
            const double avx2 = rate("avx2", r);
            if (sse == 0 && avx2 == 0)
                continue;
            std::fprintf(out, "%-6d %12s %12s %12s %14s %16s %18s %12s %12s %16s %18s\n", r, mega(plain).c_str(),
                         mega(sse).c_str(), mega(copy).c_str(), times(sse, plain).c_str(),
                         times_slower(copy, sse).c_str(), mega(rate("sse", r, "/staggered")).c_str(),
                         mega(avx2).c_str(), times(avx2, sse).c_str(), times_slower(copy, avx2).c_str(),
                         mega(rate("avx2", r, "/staggered")).c_str());
        }
    }

private:
    double rate(const char* family, int range, const char* variant = "") const
    {
        const auto it = rates_.find(std::string(family) + "/range:" + std::to_string(range) + variant);
        return it == rates_.end() ? 0 : it->second;
    }
    static std::string fixed(double v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        return text;
    }
    // How many times faster a is than b, and how many times the time of fast that slow takes.
    static std::string times(double a, double b) { return a > 0 && b > 0 ? fixed(a / b) + "x" : "-"; }
    static std::string times_slower(double fast, double slow)
    {
        return fast > 0 && slow > 0 ? fixed(fast / slow) + "x time" : "-";
    }
    static std::string mega(double v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", v / 1e6);
        return v > 0 ? text : "-";
    }

    std::map<std::string, double> rates_;
};

void register_benchmarks()
{
    for (int r = 1; r <= max_range; ++r) {
        const std::string range = "/range:" + std::to_string(r);
        benchmark::RegisterBenchmark(("plain" + range).c_str(), plain_kernel, r)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("sse" + range).c_str(), sse_kernel, r, hd_width, hd_height, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("avx2" + range).c_str(), avx2_kernel, r, hd_width, hd_height, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy" + range).c_str(), memcpy_bound, r)->Unit(benchmark::kMillisecond);
    }
    const int sizes[][2] = {{64, 64}, {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const auto& s : sizes) {
        const std::string size = "/range:3/size:" + std::to_string(s[0]) + "x" + std::to_string(s[1]);
        benchmark::RegisterBenchmark(("sse" + size).c_str(), sse_kernel, 3, s[0], s[1], false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("avx2" + size).c_str(), avx2_kernel, 3, s[0], s[1], false)
            ->Unit(benchmark::kMicrosecond);
    }
    // The images at different offsets modulo the page size: what the kernels lose when every image
    // (and the destination) starts at the same offset, as page-aligned allocations do.
    for (int r = 1; r <= max_range; ++r) {
        const std::string range = "/range:" + std::to_string(r) + "/staggered";
        benchmark::RegisterBenchmark(("sse" + range).c_str(), sse_kernel, r, hd_width, hd_height, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("avx2" + range).c_str(), avx2_kernel, r, hd_width, hd_height, true)
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace
} // namespace kelvo

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kelvo::register_benchmarks();
    kelvo::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
