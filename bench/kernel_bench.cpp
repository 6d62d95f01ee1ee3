// The SSE and AVX2 builds' vector kernels beside the plain kernel and a memory-traffic bound, per
// range, over a 1920x1080 window of noisy frames; and the range 3 kernels over sizes from 64x64 to
// 3840x2160.
//
//   plain/range:R        the plain kernel with the SSE build's rounding, same compiler flags
//   sse/range:R          the Kelvo_SSE kernel for range R
//   avx2/range:R         the Kelvo_AVX2 kernel for range R (skipped on a processor without AVX2)
//   memcpy/range:R       copying the 2R + 1 source frames and one destination frame once each
//   limit/range:R        the traffic no kernel can avoid: every byte of the 2R + 1 source frames
//                        read once, all slots walked together as the kernels walk them, with the
//                        widest loads the processor has (256-bit with AVX, else 128-bit), and one
//                        destination frame written with streaming stores
//   sse/range:3/size:WxH the range 3 kernel over other frame sizes; avx2/range:3/size:WxH likewise
//   avx2/range:R/size:640x360  every range over a window that stays in the level-3 cache
//   avx2/range:R/size:1920x2   every range over two 1080p rows, which stay in the level-2 cache, as
//                        kelvo's bands do: the rate the kernel's instructions allow
//   sse/range:R/staggered  the images at different offsets modulo the page size (see below);
//                        avx2/range:R/staggered and limit/range:R/staggered likewise
//
// Every benchmark reports pixels per second (items_per_second). On the console (the default
// --benchmark_format) two tables follow, per range: the rates of every family, and the kernels
// against the plain kernel, against each other and against the limit over the same frames (the
// share of the memory bound each reaches). Other formats and --benchmark_out are Google
// Benchmark's own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/memory_limit.h"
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

// The memory bound of a range: what limit/range:R measures (see the head of this file), over the
// very images the kernels read for that range, staggered or not.
void limit_bound(benchmark::State& state, int range, bool staggered)
{
    noisy_window& win = window_of(hd_width, hd_height);
    const std::size_t bytes = win.pixels * sizeof(PIXEL_YC);
    if (bytes % bench::limit_step_bytes != 0) {
        state.SkipWithError("the frame is not a whole number of steps");
        return;
    }
    const std::size_t pages = (bytes + 4095) / 4096;
    const std::unique_ptr<char, decltype(&std::free)> dest(
        static_cast<char*>(std::aligned_alloc(4096, pages * 4096)), &std::free);
    const window_state block = win.block(range, staggered);
    const char* slots[max_window];
    for (int i = 0; i <= 2 * range; ++i)
        slots[i] = reinterpret_cast<const char*>(block.window_frames[i]);
    state.SetLabel(bench::limit_has_wide_loads() ? "256-bit loads" : "128-bit loads");
    for (auto _ : state) {
        bench::read_window(slots, 2 * range + 1, bytes, dest.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * hd_width * hd_height);
}

// The console report of Google Benchmark's own display reporter (its flags respected), then per
// range the rates and the ratios of the families.
class ratio_reporter : public benchmark::BenchmarkReporter {
public:
    explicit ratio_reporter(benchmark::BenchmarkReporter* console) : console_(console) {}

    bool ReportContext(const Context& context) override
    {
        console_->SetOutputStream(&GetOutputStream());
        console_->SetErrorStream(&GetErrorStream());
        return console_->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& reports) override
    {
        console_->ReportRuns(reports);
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
        console_->Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nMpx/s per range (st: the images staggered)\n";
        line(out, {"range", "plain", "sse", "sse st", "avx2", "avx2 st", "avx2 360p", "avx2 2 rows", "memcpy", "limit",
                   "limit st"});
        for (int r = 1; r <= max_range; ++r) {
            if (rate("sse", r) == 0 && rate("avx2", r) == 0 && rate("avx2", r, l3) == 0 && rate("avx2", r, l2) == 0 &&
                rate("limit", r) == 0)
                continue;
            line(out, {std::to_string(r), mega(rate("plain", r)), mega(rate("sse", r)), mega(rate("sse", r, st)),
                       mega(rate("avx2", r)), mega(rate("avx2", r, st)), mega(rate("avx2", r, l3)),
                       mega(rate("avx2", r, l2)), mega(rate("memcpy", r)),
                       mega(rate("limit", r)), mega(rate("limit", r, st))});
        }
        out << "\nRatios per range (kernel / limit: the share of the memory bound over the same images; 360p and 2\n"
               "rows: the in-cache rates against the 1080p limit, what the instructions allow where memory keeps up)\n";
        line(out, {"range", "sse/plain", "avx2/sse", "sse/limit", "sse/limit st", "avx2/limit", "avx2/limit st",
                   "360p/limit", "2 rows/limit"});
        for (int r = 1; r <= max_range; ++r) {
            if (rate("sse", r) == 0 && rate("avx2", r) == 0 && rate("avx2", r, l3) == 0 && rate("avx2", r, l2) == 0)
                continue;
            line(out, {std::to_string(r), ratio(rate("sse", r), rate("plain", r)),
                       ratio(rate("avx2", r), rate("sse", r)), ratio(rate("sse", r), rate("limit", r)),
                       ratio(rate("sse", r, st), rate("limit", r, st)), ratio(rate("avx2", r), rate("limit", r)),
                       ratio(rate("avx2", r, st), rate("limit", r, st)), ratio(rate("avx2", r, l3), rate("limit", r)),
                       ratio(rate("avx2", r, l2), rate("limit", r))});
        }
        out.flush();
    }

private:
    static constexpr const char* st = "/staggered";
    static constexpr const char* l3 = "/size:640x360";
    static constexpr const char* l2 = "/size:1920x2";

    static void line(std::ostream& out, const std::vector<std::string>& cells)
    {
        char text[32];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            std::snprintf(text, sizeof text, i == 0 ? "%-6s" : "%14s", cells[i].c_str());
            out << text;
        }
        out << '\n';
    }
    double rate(const char* family, int range, const char* variant = "") const
    {
        const auto it = rates_.find(std::string(family) + "/range:" + std::to_string(range) + variant);
        return it == rates_.end() ? 0 : it->second;
    }
    static std::string ratio(double a, double b)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", a / b);
        return a > 0 && b > 0 ? text : "-";
    }
    static std::string mega(double v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", v / 1e6);
        return v > 0 ? text : "-";
    }

    benchmark::BenchmarkReporter* console_;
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
        benchmark::RegisterBenchmark(("limit" + range).c_str(), limit_bound, r, false)
            ->Unit(benchmark::kMillisecond);
    }
    const int sizes[][2] = {{64, 64}, {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const auto& s : sizes) {
        const std::string size = "/range:3/size:" + std::to_string(s[0]) + "x" + std::to_string(s[1]);
        benchmark::RegisterBenchmark(("sse" + size).c_str(), sse_kernel, 3, s[0], s[1], false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("avx2" + size).c_str(), avx2_kernel, 3, s[0], s[1], false)
            ->Unit(benchmark::kMicrosecond);
    }
    // Every range in cache.
    for (const auto& s : {std::pair{640, 360}, std::pair{1920, 2}}) {
        for (int r = 1; r <= max_range; ++r) {
            const std::string name = "avx2/range:" + std::to_string(r) + "/size:" + std::to_string(s.first) + "x" +
                                     std::to_string(s.second);
            benchmark::RegisterBenchmark(name.c_str(), avx2_kernel, r, s.first, s.second, false)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // The images at different offsets modulo the page size: what the kernels lose when every image
    // (and the destination) starts at the same offset, as page-aligned allocations do.
    for (int r = 1; r <= max_range; ++r) {
        const std::string range = "/range:" + std::to_string(r) + "/staggered";
        benchmark::RegisterBenchmark(("sse" + range).c_str(), sse_kernel, r, hd_width, hd_height, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("avx2" + range).c_str(), avx2_kernel, r, hd_width, hd_height, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("limit" + range).c_str(), limit_bound, r, true)->Unit(benchmark::kMillisecond);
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
    // The ratio tables follow the console display only: JSON or CSV (--benchmark_format) stays
    // what Google Benchmark writes, and --benchmark_out gets its own reporter from the library.
    // The library keeps the display reporter it makes for the whole process.
    benchmark::BenchmarkReporter* display = benchmark::CreateDefaultDisplayReporter();
    if (dynamic_cast<benchmark::ConsoleReporter*>(display) != nullptr) {
        kelvo::ratio_reporter reporter(display);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks(display);
    }
    benchmark::Shutdown();
    return 0;
}
