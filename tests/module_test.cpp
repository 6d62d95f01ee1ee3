// The real plug-in modules, loaded as the editor loads them: their registration records and their
// answer to the processor they run on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/module_paths.h"
#include "tests/builds.h"
#include "tests/module_threads.h"
#include "tests/test_clip.h"
#include "standin/host_standin.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "standin/module_loader.h"

namespace kelvo {
namespace {

// The strings each build registers, by build.
struct registered_strings {
    std::string_view build, name, information;
};
const registered_strings strings[] = {
    {"kelvo_3DNow", "Mirevale 3DNow!", "Mirevale  3DNow! for AviUtl"},
    {"Kelvo_SSE", "Mirevale SSE", "Mirevale  SSE for AviUtl"},
    {"Kelvo_AVX2", "Mirevale AVX2", "Mirevale  AVX2 for AviUtl"},
};

struct module_case {
    std::string build;
    const char* path;
    std::string name, information; // empty when `strings` has no line for the build
    bool (*processor_accepted)();   // asked independently of the modules
};

// Every module of the list of builds.
std::vector<module_case> modules()
{
    std::vector<module_case> all;
    for (std::size_t i = 0; i < std::size(builds::all); ++i) {
        const builds::build& b = builds::all[i];
        module_case m{std::string(b.name), testing::module_paths[i], "", "", nullptr};
        for (const registered_strings& s : strings)
            if (s.build == b.name)
                m.name = s.name, m.information = s.information;
        m.processor_accepted = testing::traits_of(b).processor_runs_it;
        all.push_back(m);
    }
    return all;
}

void PrintTo(const module_case& m, std::ostream* os)
{
    *os << m.build;
}

class module_test : public ::testing::TestWithParam<module_case> {};

std::string bytes(const char* s)
{
    std::string out;
    for (; *s; ++s) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(*s));
        out += hex;
    }
    return out;
}

TEST_P(module_test, registration_record_reads_back_as_registered)
{
    const module_case& m = GetParam();
    host::plugin_module module(m.path);
    FILTER_DLL* t = module.filter_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(module.filter_table(), t) << "GetFilterTable answers with one record";

    EXPECT_EQ(t->flag, 0x00040000);
    EXPECT_EQ(t->x, 0);
    EXPECT_EQ(t->y, 0);
    ASSERT_FALSE(m.name.empty()) << "tests/module_test.cpp has no strings for " << m.build;
    EXPECT_STREQ(t->name, m.name.c_str());
    EXPECT_STREQ(t->information, m.information.c_str());
    ASSERT_EQ(t->track_n, 2);
    // Shift-JIS captions: "強度" and "範囲".
    EXPECT_EQ(bytes(t->track_name[0]), "8B AD 93 78 ");
    EXPECT_EQ(bytes(t->track_name[1]), "94 CD 88 CD ");
    EXPECT_EQ(t->track_default[0], 6);
    EXPECT_EQ(t->track_default[1], 3);
    EXPECT_EQ(t->track_s[0], 0);
    EXPECT_EQ(t->track_s[1], 1);
    EXPECT_EQ(t->track_e[0], 31);
    EXPECT_EQ(t->track_e[1], 7);
    EXPECT_EQ(t->check_n, 0);
    EXPECT_EQ(t->check_name, nullptr);
    EXPECT_EQ(t->check_default, nullptr);
    EXPECT_NE(t->func_proc, nullptr);
    EXPECT_NE(t->func_init, nullptr);
    EXPECT_NE(t->func_exit, nullptr);

    // Every field not set above is zero.
    FILTER_DLL expected;
    std::memcpy(&expected, t, sizeof expected);
    expected.flag = 0;
    expected.name = nullptr;
    expected.track_n = 0;
    expected.track_name = nullptr;
    expected.track_default = expected.track_s = expected.track_e = nullptr;
    expected.func_proc = nullptr;
    expected.func_init = nullptr;
    expected.func_exit = nullptr;
    expected.information = nullptr;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&expected);
    for (std::size_t i = 0; i < sizeof expected; ++i)
        EXPECT_EQ(raw[i], 0) << "byte " << i << " of the record";
}

TEST_P(module_test, init_answers_for_this_processor)
{
    const module_case& m = GetParam();
    host::plugin_module module(m.path);
    FILTER_DLL* t = module.filter_table();
    FILTER filter{};
    EXPECT_EQ(t->func_init(&filter), m.processor_accepted() ? 1 : 0);
    EXPECT_EQ(t->func_exit(&filter), 1);
}

constexpr PIXEL_YC sentinel = {0x5A5A, -0x5A5B, 0x1234};

// A module loaded, with a host for one clip that answers every frame and filters while editing.
struct driven_module {
    explicit driven_module(const module_case& m, const testing::test_clip& clip)
        : module(m.path), table(module.filter_table()),
          host(clip.width(), clip.height(), clip.frames(), [&clip](std::int32_t n) { return clip.frame(n); })
    {
        host.logging = false;
        host.answers.is_editing = 1;
    }

    // The destination after one call for frame n (row pitch max_w), padding included.
    std::vector<PIXEL_YC> filter(const testing::test_clip& clip, std::int32_t n, std::int32_t max_w, int range,
                                 int strength)
    {
        host.set_tracks(strength, range);
        host.prepare_frame(n, max_w, sentinel, clip.frame(n));
        EXPECT_EQ(host.call_proc(table->func_proc), HOST_TRUE);
        return {host.destination(), host.destination() + host.destination_pixels()};
    }

    host::plugin_module module;
    FILTER_DLL* table;
    host::host_standin host;
};

// Every call's rows split over 1 thread and over N: the same bytes, for every range, strengths at
// both ends and between, every SSE rounding mode (the workers must follow the caller's), heights 1
// to 33 at odd widths (one pixel, and both sides of the AVX2 kernels' 16-pixel steps) and a row
// pitch above the width. More threads than rows leave the extra ones out.
TEST_P(module_test, any_thread_count_gives_the_one_thread_bytes)
{
    const module_case& m = GetParam();
    if (!m.processor_accepted())
        GTEST_SKIP() << "this processor cannot run " << m.build;
    const std::int32_t widths[] = {1, 7, 13, 19, 37};
    std::vector<testing::test_clip> clips;
    for (std::int32_t h = 1; h <= 33; ++h)
        clips.emplace_back(widths[h % std::size(widths)], h, 2 * 7 + 1, 600 + h);
    // Without SSE (the emulated Athlon) there is no rounding mode to set, nor one the build follows.
    std::vector<cli::rounding_mode> modes = {cli::rounding_mode::nearest};
    if (testing::has_sse())
        modes.assign(std::begin(cli::every_rounding_mode), std::end(cli::every_rounding_mode));
    struct call {
        std::int32_t w, h;
        int range, strength;
        cli::rounding_mode mode;
    };
    std::vector<call> calls;
    const int base_threads = testing::process_threads_at_rest();
    ASSERT_GT(base_threads, 0);
    const auto run = [&](int threads, bool list_calls) {
        testing::set_module_threads(std::to_string(threads).c_str());
        std::vector<std::vector<PIXEL_YC>> out;
        for (const testing::test_clip& clip : clips) {
            driven_module d(m, clip);
            EXPECT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
            for (int range = 1; range <= 7; ++range)
                for (int strength : {0, 6, 31})
                    for (cli::rounding_mode mode : modes) {
                        if (testing::has_sse()) {
                            const cli::sse_rounding_scope scope(mode);
                            out.push_back(d.filter(clip, 7, clip.width() + 3, range, strength));
                        } else {
                            out.push_back(d.filter(clip, 7, clip.width() + 3, range, strength));
                        }
                        if (list_calls)
                            calls.push_back({clip.width(), clip.height(), range, strength, mode});
                    }
            // The calls ran on that many threads: the module's workers are there until func_exit.
            EXPECT_EQ(testing::process_threads() - base_threads, std::min(threads, clip.height()) - 1)
                << threads << " threads, " << clip.height() << " rows";
            EXPECT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
            EXPECT_EQ(testing::process_threads_settled_at(base_threads), base_threads);
        }
        return out;
    };
    const std::vector<std::vector<PIXEL_YC>> one = run(1, true);
    ASSERT_EQ(one.size(), calls.size());
    for (int threads : {2, 3, 8, 40}) {
        const std::vector<std::vector<PIXEL_YC>> many = run(threads, false);
        ASSERT_EQ(many.size(), one.size());
        for (std::size_t i = 0; i < one.size(); ++i) {
            const call& c = calls[i];
            ASSERT_EQ(many[i], one[i]) << threads << " threads: " << c.w << "x" << c.h << " range " << c.range
                                       << " strength " << c.strength << " rounding "
                                       << cli::rounding_mode_name(c.mode);
        }
    }
    testing::set_module_threads(nullptr);
}

// The x87 environment (control, status and tag words first), read and put back as it was: the
// store alone would mask every exception.
struct x87_environment {
    std::uint16_t control, unused0, status, unused1, tag, unused2;
    std::uint32_t rest[4];
};

x87_environment read_x87_environment()
{
    x87_environment e;
    asm volatile("fnstenv %0\n\tfldenv %0" : "=m"(e) : : "memory");
    return e;
}

void write_x87_control(std::uint16_t control)
{
    asm volatile("fldcw %0" : : "m"(control));
}

std::uint32_t read_mxcsr()
{
    std::uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

void write_mxcsr(std::uint32_t value)
{
    asm volatile("ldmxcsr %0" : : "m"(value));
}

// A call spread over workers leaves the calling thread's registers as they were: the rounding and
// precision controls the host set (in both units) and an empty x87 stack (the kernels' MMX state
// cleared on the calling thread's own slab too).
TEST_P(module_test, threaded_calls_leave_the_callers_numeric_state)
{
    const module_case& m = GetParam();
    if (!m.processor_accepted())
        GTEST_SKIP() << "this processor cannot run " << m.build;
    const testing::test_clip clip(37, 24, 15, 77);
    testing::set_module_threads("4");
    driven_module d(m, clip);
    ASSERT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
    const std::uint16_t original_control = read_x87_environment().control;
    // Round toward zero at double precision, every exception masked: no host's default.
    const std::uint16_t control = 0x0E7F;
    for (cli::rounding_mode mode : cli::every_rounding_mode) {
        SCOPED_TRACE(cli::rounding_mode_name(mode));
        write_x87_control(control);
        const std::uint32_t mxcsr =
            testing::has_sse() ? (read_mxcsr() & ~0x6000u) | static_cast<std::uint32_t>(mode) : 0;
        if (testing::has_sse())
            write_mxcsr(mxcsr);
        const x87_environment before = read_x87_environment();
        for (int range = 1; range <= 7; ++range)
            d.filter(clip, 7, 40, range, 6);
        const x87_environment after = read_x87_environment();
        if (testing::has_sse()) {
            EXPECT_EQ(read_mxcsr() & ~0x3Fu, mxcsr & ~0x3Fu) << "its controls (the sticky flags may be raised)";
        }
        EXPECT_EQ(after.control, control);
        EXPECT_EQ(after.tag, before.tag);
        EXPECT_EQ(after.tag & 0xFFFF, 0xFFFF) << "x87 registers left in use";
        EXPECT_EQ(after.status & 0x3800, before.status & 0x3800) << "x87 stack top moved";
    }
    write_x87_control(original_control);
    EXPECT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
    testing::set_module_threads(nullptr);
}

// func_exit ends and joins every worker, and init and exit over and over leave the process with the
// threads it began with. The counts are printed for the record.
TEST_P(module_test, func_exit_leaves_no_thread)
{
    const module_case& m = GetParam();
    if (!m.processor_accepted())
        GTEST_SKIP() << "this processor cannot run " << m.build;
    const testing::test_clip clip(64, 48, 15, 78);
    const int base = testing::process_threads_at_rest();
    ASSERT_GT(base, 0);
    testing::set_module_threads("8");
    {
        driven_module d(m, clip);
        ASSERT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
        EXPECT_EQ(testing::process_threads(), base) << "workers made before a call needed them";
        d.filter(clip, 7, 64, 3, 6);
        const int during = testing::process_threads();
        EXPECT_EQ(during, base + 7);
        d.filter(clip, 8, 64, 7, 6);
        EXPECT_EQ(testing::process_threads(), during) << "a later call made workers anew";
        EXPECT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
        const int after = testing::process_threads_settled_at(base);
        EXPECT_EQ(after, base);
        int peak = 0;
        for (int cycle = 0; cycle < 100; ++cycle) {
            ASSERT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
            d.filter(clip, 7, 64, 1 + cycle % 7, 6);
            peak = std::max(peak, testing::process_threads());
            ASSERT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
            // Under the emulator a joined thread leaves the process a moment later: each cycle
            // starts once the last one's are gone, so that the peak is one cycle's workers.
            EXPECT_EQ(testing::process_threads_settled_at(base), base) << "cycle " << cycle;
        }
        const int end = testing::process_threads_settled_at(base);
        EXPECT_EQ(end, base);
        EXPECT_EQ(peak, base + 7);
        std::printf("%s: %d threads before, %d with the workers, %d after func_exit, %d after 100 cycles "
                    "(at most %d in them)\n", m.build.c_str(), base, during, after, end, peak);
    }
    testing::set_module_threads(nullptr);
}

INSTANTIATE_TEST_SUITE_P(modules, module_test, ::testing::ValuesIn(modules()),
                         [](const auto& info) { return info.param.build; });

} // namespace
} // namespace kelvo
