// kelvo's bands, threads and segments: every way of cutting the work gives the bytes of the
// editor's way (--whole-frames --threads 1), for every build this processor runs, several ranges
// and rounding modes, Y4M and raw input, clips shorter and longer than the window.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin/module_loader.h"
#include "tests/file_contents.h"
#include "tests/process_runner.h"
#include "tests/test_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// A still picture with noise and now and then an unrelated sample (motion), so that neighbours
// land at every weight.
std::string noisy_samples(std::size_t count, int depth, std::mt19937& rng, std::vector<std::uint32_t>& still)
{
    const std::uint32_t top = (1u << depth) - 1;
    std::uniform_int_distribution<std::uint32_t> any(0, top);
    std::uniform_int_distribution<int> jitter(-(1 << (depth - 4)), 1 << (depth - 4)), coin(0, 7);
    if (still.size() != count) {
        still.resize(count);
        for (auto& v : still)
            v = any(rng);
    }
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t v = coin(rng) == 0 ? any(rng)
                                               : static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                                     std::int64_t{still[i]} + jitter(rng), 0, top));
        bytes += static_cast<char>(v & 0xFF);
        if (depth > 8)
            bytes += static_cast<char>(v >> 8);
    }
    return bytes;
}

struct clip_shape {
    const char* label;
    const char* colour; // Y4M C tag, or "yc48" for raw frames of the editor's pixels
    std::int32_t w, h, frames;
};

// Frames of the clip, as Y4M or raw; returns the bytes of the whole file.
std::string make_clip(const clip_shape& c, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const std::string colour = c.colour;
    std::string out;
    std::vector<std::uint32_t> still;
    const std::size_t pixels = static_cast<std::size_t>(c.w) * c.h;
    if (colour == "yc48") {
        // Samples the editor's way: 16-bit, around its ordinary ranges.
        for (std::int32_t n = 0; n < c.frames; ++n) {
            const std::string raw = noisy_samples(pixels * 3, 13, rng, still);
            for (std::size_t i = 0; i < raw.size(); i += 2) {
                const auto v = static_cast<std::int16_t>(
                    (static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8) - 2048);
                out += static_cast<char>(v & 0xFF);
                out += static_cast<char>((v >> 8) & 0xFF);
            }
        }
        return out;
    }
    const bool c420 = colour.rfind("420", 0) == 0;
    const int depth = colour.find("p16") != std::string::npos ? 16 : 8;
    const std::size_t chroma = c420 ? static_cast<std::size_t>((c.w + 1) / 2) * ((c.h + 1) / 2) : pixels;
    out = "YUV4MPEG2 W" + std::to_string(c.w) + " H" + std::to_string(c.h) + " F25:1 Ip A1:1 C" + colour + "\n";
    for (std::int32_t n = 0; n < c.frames; ++n)
        out += "FRAME\n" + noisy_samples(pixels + 2 * chroma, depth, rng, still);
    return out;
}

struct module_build {
    const char* name;
    const char* path;
    bool on_athlon; // runs on an emulated Athlon only
};

// The builds that filter on this processor, and the 3DNow! build where an emulator runs it.
std::vector<module_build> builds_here()
{
    std::vector<module_build> builds;
    for (const module_build b : {module_build{"Kelvo_SSE", KELVO_MODULE_SSE, false},
                                 module_build{"Kelvo_AVX2", KELVO_MODULE_AVX2, false}}) {
        const standin::plugin_module module(b.path);
        FILTER filter{};
        if (module.filter_table()->func_init(&filter) != 0)
            builds.push_back(b);
        module.filter_table()->func_exit(&filter);
    }
#if defined(KELVO_ATHLON_EMULATOR)
    builds.push_back({"kelvo_3DNow", KELVO_MODULE_3DNOW, true});
#endif
    return builds;
}

struct identity_case {
    clip_shape clip;
    int range;
    int strength;
    const char* rounding;
};

void PrintTo(const identity_case& c, std::ostream* os)
{
    *os << c.clip.label;
}

const identity_case identity_cases[] = {
    {{"c420_33x70_longer_than_the_window", "420jpeg", 33, 70, 11}, 3, 6, "nearest"},
    {{"c420_odd_31x19", "420mpeg2", 31, 19, 9}, 2, 8, "up"},
    // Band tasks run over several whole groups, the middle ones reading no clamped frame.
    {{"c420_14x10_three_groups", "420jpeg", 14, 10, 21}, 2, 7, "zero"},
    {{"c444p16_17x23_shorter_than_the_window", "444p16", 17, 23, 4}, 7, 10, "nearest"},
    {{"c444p16_5x40_range_1", "444p16", 5, 40, 7}, 1, 4, "down"},
    {{"yc48_1x70", "yc48", 1, 70, 6}, 3, 5, "zero"},
    {{"yc48_33x1", "yc48", 33, 1, 13}, 5, 6, "nearest"},
    {{"c420_2x2_one_frame", "420jpeg", 2, 2, 1}, 4, 6, "nearest"},
};

class work_split_test : public ::testing::TestWithParam<identity_case> {
protected:
    void SetUp() override { dir = testing::fresh_test_folder(KELVO_TEST_FILES); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    // kelvo over the clip with `extra` options; the output's bytes.
    std::string filter(const module_build& b, const std::vector<std::string>& extra, const std::string& out_name,
                       bool piped = false)
    {
        const identity_case& c = GetParam();
        std::vector<std::string> args;
        if (b.on_athlon)
            args = {"qemu-i386", "-cpu", "athlon"};
        args.insert(args.end(), {KELVO_EXE, "--quiet", "--plugin", b.path, "--range", std::to_string(c.range),
                                 "--rounding", c.rounding});
        if (std::find(extra.begin(), extra.end(), "--strength") == extra.end())
            args.insert(args.end(), {"--strength", std::to_string(c.strength)});
        if (std::string(c.clip.colour) == "yc48")
            args.insert(args.end(), {"--format", "yc48", "--size",
                                     std::to_string(c.clip.w) + "x" + std::to_string(c.clip.h)});
        args.insert(args.end(), extra.begin(), extra.end());
        const fs::path out = dir / out_name;
        args.insert(args.end(), {piped ? "-" : input.string(), out.string()});
        const fs::path err = dir / "stderr.txt";
        const int status =
            testing::run_process(args, {piped ? input.string() : "", (dir / "stdout.txt").string(), err.string()});
        EXPECT_EQ(status, 0) << read_file(err);
        return read_file(out);
    }

    fs::path dir, input;
};

TEST_P(work_split_test, bands_threads_and_whole_frames_give_the_editors_bytes)
{
    const identity_case& c = GetParam();
    const std::string colour = c.clip.colour;
    const std::int32_t step = colour.rfind("420", 0) == 0 ? 2 : 1; // band edges on chroma rows
    input = dir / (colour == "yc48" ? "in.yc48" : "in.y4m");
    {
        std::ofstream(input, std::ios::binary) << make_clip(c.clip, 0xB00 + c.clip.w * 7 + c.clip.h);
    }
    // (band height, threads); 0: kelvo's choice.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cuts = {
        {step, 1}, {step, 4}, {3 * step, 3}, {5 * step, 2}, {c.clip.h, 7}, {c.clip.h + 5, 2}, {0, 0}};
    for (const module_build& b : builds_here()) {
        SCOPED_TRACE(b.name);
        const std::string editors_way = filter(b, {"--whole-frames", "--threads", "1"}, "whole.out");
        ASSERT_FALSE(editors_way.empty());
        EXPECT_EQ(filter(b, {"--whole-frames", "--threads", "3"}, "whole3.out"), editors_way) << "whole frames, 3 threads";
        for (const auto& [rows, threads] : cuts) {
            std::vector<std::string> extra;
            if (rows > 0)
                extra.insert(extra.end(), {"--band-height", std::to_string(rows)});
            if (threads > 0)
                extra.insert(extra.end(), {"--threads", std::to_string(threads)});
            EXPECT_EQ(filter(b, extra, "bands.out"), editors_way) << "band height " << rows << ", threads " << threads;
        }
        // What the editor's way does with a wide destination pitch and with frames it does not save
        // (handed back unchanged), bands do too.
        for (const std::vector<std::string>& host : {std::vector<std::string>{"--max-width", std::to_string(c.clip.w + 7)},
                                                     std::vector<std::string>{"--not-saved", "0,2"}}) {
            std::vector<std::string> whole = host, bands = host;
            whole.insert(whole.end(), {"--whole-frames", "--threads", "1"});
            bands.insert(bands.end(), {"--band-height", std::to_string(step), "--threads", "3"});
            EXPECT_EQ(filter(b, bands, "bands.out"), filter(b, whole, "whole.out")) << host[0];
        }
    }
}

// Segments filtered apart, each reading the frames around it that the window needs, join into the
// bytes of one run: from a file and from a pipe (which reads and drops what comes before).
TEST_P(work_split_test, segments_join_into_one_run)
{
    const identity_case& c = GetParam();
    const bool y4m = std::string(c.clip.colour) != "yc48";
    input = dir / (y4m ? "in.y4m" : "in.yc48");
    const std::string clip = make_clip(c.clip, 0x5E6 + c.clip.frames);
    {
        std::ofstream(input, std::ios::binary) << clip;
    }
    const std::size_t header = y4m ? clip.find('\n') + 1 : 0;
    // Cut points: every frame alone, and a few uneven pieces.
    std::vector<std::vector<std::int32_t>> splits = {{}, {1}};
    for (std::int32_t n = 1; n < c.clip.frames; ++n)
        splits[0].push_back(n);
    if (c.clip.frames > 5)
        splits.push_back({2, 5});
    for (const module_build& b : builds_here()) {
        SCOPED_TRACE(b.name);
        // --strength auto too: every segment measures the clip as a whole, as one run does.
        for (const std::string& strength : {std::to_string(c.strength), std::string("auto")}) {
            const std::string whole = filter(b, {"--strength", strength, "--whole-frames", "--threads", "1"}, "whole.out");
            for (const auto& cuts : splits) {
                for (const bool piped : {false, true}) {
                    std::string joined;
                    std::int32_t first = 0;
                    for (std::size_t i = 0; i <= cuts.size(); ++i) {
                        const std::int32_t end = i < cuts.size() ? cuts[i] : c.clip.frames;
                        if (end <= first)
                            continue;
                        const std::string part =
                            filter(b, {"--strength", strength, "--threads", "2", "--frames",
                                       std::to_string(first) + ":" + std::to_string(end - first)},
                                   "part.out", piped);
                        joined += joined.empty() ? part : part.substr(header);
                        first = end;
                    }
                    EXPECT_EQ(joined, whole) << cuts.size() + 1 << " segments, strength " << strength
                                             << (piped ? ", piped" : "");
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(clips, work_split_test, ::testing::ValuesIn(identity_cases),
                         [](const auto& info) { return std::string(info.param.clip.label); });

// Every number of workers from 2 to 16, on bands of one chroma row and of kelvo's choice, with
// --strength auto (whose noise estimate runs on the workers' count of threads too): the editor's
// bytes each time. The workers hand tasks, frames and output buffers to one another, which the
// ThreadSanitizer build watches.
class work_split_threads_test : public work_split_test {};

TEST_P(work_split_threads_test, any_number_of_workers_gives_the_editors_bytes)
{
    const identity_case& c = GetParam();
    const std::string colour = c.clip.colour;
    const std::int32_t step = colour.rfind("420", 0) == 0 ? 2 : 1;
    input = dir / "in.y4m";
    {
        std::ofstream(input, std::ios::binary) << make_clip(c.clip, 0x7E4 + c.clip.h);
    }
    for (const module_build& b : builds_here()) {
        SCOPED_TRACE(b.name);
        const std::string editors_way = filter(b, {"--strength", "auto", "--whole-frames", "--threads", "1"}, "whole.out");
        ASSERT_FALSE(editors_way.empty());
        for (int threads = 2; threads <= 16; ++threads) {
            EXPECT_EQ(filter(b, {"--strength", "auto", "--band-height", std::to_string(step), "--threads",
                                 std::to_string(threads)}, "bands.out"),
                      editors_way)
                << threads << " threads, bands of " << step << " rows";
            EXPECT_EQ(filter(b, {"--strength", "auto", "--threads", std::to_string(threads)}, "bands.out"), editors_way)
                << threads << " threads, kelvo's bands";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(clips, work_split_threads_test, ::testing::Values(identity_cases[0], identity_cases[3]),
                         [](const auto& info) { return std::string(info.param.clip.label); });

} // namespace
} // namespace kelvo
