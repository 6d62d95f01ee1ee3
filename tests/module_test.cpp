// The real plug-in modules, loaded as the editor loads them: their registration records and their
// answer to the processor they run on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/module_paths.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "standin/host_standin.h"
#include "standin/module_loader.h"
#include "testing/builds.h"
#include "testing/test_clip.h"
#include "tests/thread_services.h"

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
    const testing::isa_traits* traits;
};

// Every module of the list of builds.
std::vector<module_case> modules()
{
    std::vector<module_case> all;
    for (std::size_t i = 0; i < std::size(builds::all); ++i) {
        const builds::build& b = builds::all[i];
        module_case m{std::string(b.name), testing::module_paths[i], "", "", nullptr, &testing::traits_of(b)};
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
    standin::plugin_module module(m.path);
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
    standin::plugin_module module(m.path);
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

    standin::plugin_module module;
    FILTER_DLL* table;
    standin::host_standin host;
};

// The smallest odd width at which a call of `height` rows at `range` is spread over the host's
// threads (2^20 pixels times window frames; a call of half that stays on the calling thread).
std::int32_t spread_width(std::int32_t height, int range = 1)
{
    const std::int32_t frames = 2 * range + 1;
    const std::int32_t w = ((1 << 20) + frames * height - 1) / (frames * height);
    return w | 1;
}

// Calls large enough to be spread, through the stand-in's thread service at thread_num 1, 2, 3, 8
// and 40 (more threads than rows) and through hosts that run fewer threads than they say or none,
// give the bytes of no service at all (the calling thread alone): every range, strengths 0, 6 and
// 31 among them, heights 2 and 33 at odd widths (and 1, never spread: one row, at ranges 1 and 7),
// a row pitch above the width; each call just large enough to spread, so that the emulated Athlon
// gets through them. No host service is called from the service's threads. Every rounding mode and
// every height from 1 to 33 are the binding's own test and kelvo's (--rounding).
TEST_P(module_test, any_thread_service_gives_the_bytes_of_none)
{
    const module_case& m = GetParam();
    if (!m.processor_accepted())
        GTEST_SKIP() << "this processor cannot run " << m.build;
    struct service {
        std::string what;
        std::int32_t threads;            // the stand-in's pool, 0 for none of its own
        exec_multi_thread_func_t custom; // a slot of the test's own, with threads 0
    };
    const service services[] = {
        {"1 thread", 1, nullptr},
        {"2 threads", 2, nullptr},
        {"3 threads", 3, nullptr},
        {"8 threads", 8, nullptr},
        {"40 threads", 40, nullptr},
        {"zero answered, nothing run", 0, testing::runs_nothing_and_fails},
        {"thread 0 of 8 alone", 0, testing::runs_thread_0_only},
        {"threads 0 to 7 in turn on the calling thread", 0, testing::runs_each_in_turn_on_the_calling_thread},
    };
    const std::int32_t strengths[] = {0, 6, 31};
    for (const std::int32_t h : {1, 2, 33})
        for (int range = 1; range <= 7; range += h == 1 ? 6 : 1) {
            const testing::test_clip clip(spread_width(h, range), h, 2 * range + 1, 600 + h * 8 + range);
            driven_module d(m, clip);
            ASSERT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
            const std::int32_t strength = strengths[(h + range) % 3];
            d.host.withdraw_threads();
            const std::vector<PIXEL_YC> none = d.filter(clip, range, clip.width() + 3, range, strength);
            for (const service& s : services) {
                if (s.threads > 0)
                    d.host.offer_threads(s.threads);
                else
                    d.host.filter()->exfunc->exec_multi_thread_func = s.custom;
                ASSERT_EQ(d.filter(clip, range, clip.width() + 3, range, strength), none)
                    << s.what << ": " << clip.width() << "x" << h << " range " << range << " strength " << strength;
            }
            EXPECT_EQ(d.host.faults(), std::vector<std::string>{});
            EXPECT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
        }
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

// Round toward zero at double precision, every exception masked: no host's default.
constexpr std::uint16_t odd_x87_control = 0x0E7F;

// A call spread over the stand-in's threads leaves the calling thread's registers as they were:
// the rounding and precision controls the host set (in both units) and an empty x87 stack (the
// kernels' MMX state cleared on the slabs the calling thread took too).
TEST_P(module_test, spread_calls_leave_the_callers_numeric_state)
{
    const module_case& m = GetParam();
    if (!m.processor_accepted())
        GTEST_SKIP() << "this processor cannot run " << m.build;
    const testing::test_clip clip(spread_width(32), 32, 15, 77);
    driven_module d(m, clip);
    d.host.logging = true;
    d.host.offer_threads(4);
    ASSERT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
    const std::uint16_t original_control = read_x87_environment().control;
    // Without SSE (the emulated Athlon) there is no rounding mode to set.
    std::vector<pipeline::rounding_mode> modes = {pipeline::rounding_mode::nearest};
    if (testing::has_sse())
        modes.assign(std::begin(pipeline::every_rounding_mode), std::end(pipeline::every_rounding_mode));
    for (pipeline::rounding_mode mode : modes) {
        SCOPED_TRACE(pipeline::rounding_mode_name(mode));
        write_x87_control(odd_x87_control);
        const std::uint32_t mxcsr =
            testing::has_sse() ? (read_mxcsr() & ~0x6000u) | static_cast<std::uint32_t>(mode) : 0;
        if (testing::has_sse())
            write_mxcsr(mxcsr);
        const x87_environment before = read_x87_environment();
        d.host.calls.clear();
        for (int range = 1; range <= 7; ++range)
            d.filter(clip, 7, clip.width(), range, 6);
        const x87_environment after = read_x87_environment();
        if (testing::has_sse()) {
            EXPECT_EQ(read_mxcsr() & ~0x3Fu, mxcsr & ~0x3Fu) << "its controls (the sticky flags may be raised)";
        }
        EXPECT_EQ(after.control, odd_x87_control);
        EXPECT_EQ(after.tag, before.tag);
        EXPECT_EQ(after.tag & 0xFFFF, 0xFFFF) << "x87 registers left in use";
        EXPECT_EQ(after.status & 0x3800, before.status & 0x3800) << "x87 stack top moved";
        EXPECT_EQ(std::count(d.host.calls.begin(), d.host.calls.end(), "exec_multi_thread_func 4 -> 1"), 7)
            << "every call spread";
    }
    write_x87_control(original_control);
    EXPECT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
}

// A host whose threads run under a numeric state of their own (rounding down, in SSE and x87,
// while the calling thread rounds to nearest): the module sets no register on them, so their
// slabs follow their own rounding mode (the SSE builds' results round down; the 3DNow! build's
// do not depend on it), and every one of them finds its state as it was when func returns.
struct own_state_service {
    static constexpr std::int32_t threads = 3;
    static constexpr std::uint16_t x87_control = 0x067F; // round down, double precision
    static constexpr std::uint32_t mxcsr_rounding = 0x2000;
    static inline std::vector<std::string> changed;

    static BOOL32 HOSTAPI run(multi_thread_func_t func, void* param1, void* param2)
    {
        std::mutex lock;
        std::vector<std::thread> running;
        for (std::int32_t i = 0; i < threads; ++i)
            running.emplace_back([&, i] {
                write_x87_control(x87_control);
                const std::uint32_t mxcsr = testing::has_sse() ? (read_mxcsr() & ~0x6000u) | mxcsr_rounding : 0;
                if (testing::has_sse())
                    write_mxcsr(mxcsr);
                func(i, threads, param1, param2);
                const std::uint16_t control = read_x87_environment().control;
                const std::uint32_t after = testing::has_sse() ? read_mxcsr() & ~0x3Fu : 0;
                if (control != x87_control || after != (mxcsr & ~0x3Fu)) {
                    const std::lock_guard<std::mutex> hold(lock);
                    changed.push_back("thread " + std::to_string(i) + ": x87 control " + std::to_string(control) +
                                      ", MXCSR " + std::to_string(after));
                }
            });
        for (std::thread& t : running)
            t.join();
        return HOST_TRUE;
    }
};

TEST_P(module_test, the_host_threads_run_the_kernels_under_their_own_numeric_state)
{
    const module_case& m = GetParam();
    if (!m.processor_accepted())
        GTEST_SKIP() << "this processor cannot run " << m.build;
    const testing::test_clip clip(spread_width(24), 24, 15, 79);
    driven_module d(m, clip);
    ASSERT_EQ(d.host.call_init(d.table->func_init), HOST_TRUE);
    std::vector<recip_pair> recip(m.traits->recip_entries);
    build_recip_table(recip.data(), recip.size());
    own_state_service::changed.clear();
    d.host.filter()->exfunc->exec_multi_thread_func = own_state_service::run;
    for (int range = 1; range <= 7; ++range) {
        const std::vector<PIXEL_YC> got = d.filter(clip, 7, clip.width(), range, 6);
        std::vector<PIXEL_YC> before(got.size(), sentinel);
        std::memcpy(before.data(), clip.frame(7), got.size() * sizeof(PIXEL_YC));
        std::optional<pipeline::sse_rounding_scope> down;
        if (m.traits->follows_rounding_mode)
            down.emplace(pipeline::rounding_mode::down);
        const std::vector<PIXEL_YC> expected =
            testing::reference_frame(m.traits->reference, clip, 7, range, 6, clip.width(), before, recip.data());
        down.reset();
        EXPECT_EQ(got, expected) << "range " << range;
    }
    EXPECT_EQ(own_state_service::changed, std::vector<std::string>{});
    EXPECT_EQ(d.host.call_exit(d.table->func_exit), HOST_TRUE);
}

INSTANTIATE_TEST_SUITE_P(modules, module_test, ::testing::ValuesIn(modules()),
                         [](const auto& info) { return info.param.build; });

} // namespace
} // namespace kelvo
