// One build's binding as the host sees it, through the host stand-in's log and destination.
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plain_reference.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "plugin/build_profile.h"
#include "plugin/plugin.h"
#include "standin/host_standin.h"
#include "testing/builds.h"
#include "testing/reference_frame.h"
#include "tests/thread_services.h"

namespace kelvo {
namespace {

constexpr testing::isa_traits build = testing::this_build.traits;
constexpr auto build_reference = build.reference;

constexpr PIXEL_YC sentinel = {0x5A5A, -0x5A5B, 0x1234};

// A processor that every build accepts: every feature bit set, every leaf present, every state saved.
const cpu_probe capable_cpu = {
    [] { return true; },
    [](std::uint32_t leaf, std::uint32_t) {
        return cpuid_result{leaf >= 0x80000000u ? 0x80000008u : 0xDu, ~0u, ~0u, ~0u};
    },
    [](std::uint32_t) { return ~std::uint64_t{0}; }};
const cpu_probe ancient_cpu = {[] { return false; }, nullptr, nullptr};

std::vector<PIXEL_YC> snapshot(standin::host_standin& host)
{
    return {host.destination(), host.destination() + host.destination_pixels()};
}

std::vector<std::string> requests(int cache_count, std::int32_t w, std::int32_t h, std::int32_t first)
{
    std::vector<std::string> calls = {"set_ycp_filtering_cache_size " + std::to_string(w) + " " +
                                      std::to_string(h) + " " + std::to_string(cache_count) + " 0"};
    for (int i = 0; i < cache_count; ++i)
        calls.push_back("get_ycp_filtering_cache " + std::to_string(first + i));
    return calls;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct plugin_fixture : ::testing::Test {
    plugin_fixture() : clip(13, 5, 9, 1234), host(13, 5, 9, [this](std::int32_t n) { return clip.frame(n); })
    {
        host.show_default_tracks(*GetFilterTable());
    }

    void SetUp() override
    {
        if (!build.processor_runs_it())
            GTEST_SKIP() << "this processor cannot run the " << build.isa << " kernels";
        active_cpu_probe = &capable_cpu;
        ASSERT_EQ(filter_init(nullptr), HOST_TRUE);
        // Every call of these small clips goes to the thread service where there is one, a row a
        // slab: what the measured split does to large frames only.
        call_split = row_slabs;
    }
    void TearDown() override
    {
        filter_exit(nullptr);
        call_split = measured_split;
        active_cpu_probe = &real_cpu_probe;
        initialised = false;
    }
    static constexpr split_policy row_slabs = {0, 1};

    std::vector<PIXEL_YC> filtered(std::vector<PIXEL_YC> image, std::int32_t n, int range,
                                   std::uint32_t strength, std::int32_t max_w)
    {
        return testing::reference_frame(build_reference, clip, n, range, strength, max_w, std::move(image),
                                        profile::recip_table);
    }

    testing::test_clip clip;
    standin::host_standin host;
};

TEST_F(plugin_fixture, skip_test_asks_the_host_in_order)
{
    struct skip_case {
        std::int32_t editing;
        bool saved;
        std::vector<std::string> calls;
        bool filtered;
    };
    const std::int32_t n = 4;
    const skip_case cases[] = {
        {1, true, std::vector<std::string>{"is_editing -> 1"} + requests(7, 13, 5, 1), true},
        {-9, false, std::vector<std::string>{"is_editing -> -9"} + requests(7, 13, 5, 1), true},
        {0, true, std::vector<std::string>{"is_editing -> 0", "is_saveframe 4 -> 1"} + requests(7, 13, 5, 1), true},
        {0, false, {"is_editing -> 0", "is_saveframe 4 -> 0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.editing);
        host.answers.is_editing = c.editing;
        host.answers.not_saved = c.saved ? std::set<std::int32_t>{} : std::set<std::int32_t>{n};
        host.set_tracks(6, 3);
        host.prepare_frame(n, 16, sentinel);
        host.calls.clear();
        const auto before = snapshot(host);
        EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
        EXPECT_EQ(host.calls, c.calls + std::vector<std::string>{"func_proc 4 -> 1"});
        EXPECT_EQ(snapshot(host), c.filtered ? filtered(before, n, 3, 6, 16) : before);
    }
}

TEST_F(plugin_fixture, window_requests_follow_the_range)
{
    struct request_case {
        std::int32_t range, frame, cache_count, first;
    };
    const request_case cases[] = {
        {0, 0, 7, -3}, {1, 5, 3, 4}, {3, 0, 7, -3}, {7, 2, 15, -5}, {7, 8, 15, 1},
    };
    host.answers.is_editing = 1;
    // The calling thread alone talks to the host, and asks for the thread service once the window
    // is gathered, only for a call that filters.
    for (const int threads : {0, 4})
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "range " << c.range << ", threads " << threads);
        if (threads > 0)
            host.offer_threads(threads);
        else
            host.withdraw_threads();
        host.set_tracks(6, c.range);
        host.prepare_frame(c.frame, 13, sentinel, clip.frame(c.frame));
        host.calls.clear();
        const auto before = snapshot(host);
        EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
        std::vector<std::string> service;
        if (threads > 0 && c.range > 0)
            service.push_back("exec_multi_thread_func 4 -> 1");
        EXPECT_EQ(host.calls, std::vector<std::string>{"is_editing -> 1"} + requests(c.cache_count, 13, 5, c.first) +
                                  service +
                                  std::vector<std::string>{"func_proc " + std::to_string(c.frame) + " -> 1"});
        EXPECT_EQ(host.faults(), std::vector<std::string>{});
        // Range 0 gathers the window and leaves the frame as it came.
        if (c.range == 0) {
            EXPECT_EQ(snapshot(host), before);
        }
    }
}

// Every range and a spread of strengths, rows written max_w apart while the window is read packed;
// the padding after each row keeps the sentinel. On the calling thread alone and spread over three
// threads of the host's.
TEST_F(plugin_fixture, filters_every_range_into_a_padded_destination)
{
    host.answers.is_editing = 1;
    for (const int threads : {0, 3})
    for (std::int32_t max_w : {13, 14, 40}) {
        if (threads > 0)
            host.offer_threads(threads);
        else
            host.withdraw_threads();
        for (int range = 1; range <= 7; ++range) {
            for (std::uint32_t strength : {0u, 3u, 6u, 13u, 31u}) {
                for (std::int32_t n : {0, 4, 8}) {
                    host.set_tracks(static_cast<std::int32_t>(strength), range);
                    host.prepare_frame(n, max_w, sentinel);
                    const auto before = snapshot(host);
                    ASSERT_EQ(host.call_proc(filter_proc), HOST_TRUE);
                    ASSERT_EQ(snapshot(host), filtered(before, n, range, strength, max_w))
                        << "max_w " << max_w << " range " << range << " strength " << strength << " frame " << n
                        << " threads " << threads;
                    for (std::int32_t y = 0; y + 1 < clip.height(); ++y)
                        for (std::int32_t x = clip.width(); x < max_w; ++x)
                            ASSERT_EQ(host.destination()[y * max_w + x], sentinel);
                }
            }
        }
    }
}

// Every split of a call over the stand-in's thread service gives the bytes of no service at all:
// every range, strengths at both ends and between, every SSE rounding mode (the host's threads run
// under the calling thread's, as the stand-in hands it on), heights 1 to 33 at odd widths (one
// pixel, and both sides of the AVX2 kernels' 16-pixel steps), a row pitch above the width, a row a
// slab and three rows a slab, and more threads than rows. The modes and the slab sizes take turns
// over the calls rather than multiplying them: under Wine every call wakes the service's threads
// through the system's server.
TEST_F(plugin_fixture, every_thread_count_of_the_service_gives_the_bytes_of_none)
{
    const std::int32_t widths[] = {1, 7, 13, 19, 37};
    std::vector<pipeline::rounding_mode> modes = {pipeline::rounding_mode::nearest};
    if (build.follows_rounding_mode && testing::has_sse())
        modes.assign(std::begin(pipeline::every_rounding_mode), std::end(pipeline::every_rounding_mode));
    for (std::int32_t h = 1; h <= 33; ++h) {
        const testing::test_clip c(widths[h % std::size(widths)], h, 2 * max_range + 1, 600 + h);
        standin::host_standin standin(c.width(), c.height(), c.frames(), [&c](std::int32_t n) { return c.frame(n); });
        standin.logging = false;
        standin.answers.is_editing = 1;
        const auto filter = [&](int range, std::int32_t strength, pipeline::rounding_mode mode) {
            standin.set_tracks(strength, range);
            standin.prepare_frame(7, c.width() + 3, sentinel, c.frame(7));
            std::optional<pipeline::sse_rounding_scope> scope;
            if (testing::has_sse())
                scope.emplace(mode);
            EXPECT_EQ(standin.call_proc(filter_proc), HOST_TRUE);
            return snapshot(standin);
        };
        // Every call of the clip in turn: none, then through each thread count.
        const auto every_call =
            [&](const std::function<void(int, std::int32_t, pipeline::rounding_mode, std::int64_t)>& call) {
                int turn = h;
                for (int range = 1; range <= max_range; ++range)
                    for (const std::int32_t strength : {0, 6, 31}) {
                        const pipeline::rounding_mode mode = modes[turn % modes.size()];
                        const std::int64_t rows_a_slab = turn / 4 % 2 == 0 ? 1 : 3;
                        ++turn;
                        call_split = {0, rows_a_slab * c.width() * (2 * range + 1)};
                        call(range, strength, mode, rows_a_slab);
                    }
            };
        standin.withdraw_threads();
        std::vector<std::vector<PIXEL_YC>> none;
        every_call([&](int range, std::int32_t strength, pipeline::rounding_mode mode, std::int64_t) {
            none.push_back(filter(range, strength, mode));
        });
        for (const std::int32_t threads : {1, 2, 3, 8, 40}) {
            standin.offer_threads(threads);
            std::size_t i = 0;
            every_call([&](int range, std::int32_t strength, pipeline::rounding_mode mode, std::int64_t rows_a_slab) {
                ASSERT_EQ(filter(range, strength, mode), none[i++])
                    << threads << " threads: " << c.width() << "x" << h << " range " << range << " strength "
                    << strength << " rounding " << pipeline::rounding_mode_name(mode) << ", " << rows_a_slab
                    << " rows a slab";
            });
        }
        EXPECT_EQ(standin.faults(), std::vector<std::string>{});
    }
}

// Hosts that break the service's promise, or keep it oddly: each frame still has every row filtered
// exactly once. "Once": a host that lets thread 0 take every slab and then wipes the destination
// gets the wiped destination back, whatever it answers: the calling thread took no slab again.
standin::host_standin* wiped = nullptr;
void wipe()
{
    std::fill(wiped->destination(), wiped->destination() + wiped->destination_pixels(), sentinel);
}
BOOL32 HOSTAPI runs_thread_0_then_wipes(multi_thread_func_t func, void* param1, void* param2)
{
    func(0, 8, param1, param2);
    wipe();
    return HOST_TRUE;
}
BOOL32 HOSTAPI runs_thread_0_wipes_and_fails(multi_thread_func_t func, void* param1, void* param2)
{
    func(0, 8, param1, param2);
    wipe();
    return HOST_FALSE;
}

TEST_F(plugin_fixture, hosts_that_run_fewer_threads_or_none_still_get_every_row_once)
{
    struct host_case {
        const char* what;
        exec_multi_thread_func_t service;
        bool wipes;
    };
    const host_case cases[] = {
        {"no service (a null slot)", nullptr, false},
        {"zero answered, nothing run", testing::runs_nothing_and_fails, false},
        {"thread 0 of 8 alone", testing::runs_thread_0_only, false},
        {"threads 0 to 7 in turn on the calling thread", testing::runs_each_in_turn_on_the_calling_thread, false},
        {"thread 0, then the destination wiped", runs_thread_0_then_wipes, true},
        {"thread 0, the destination wiped, zero answered", runs_thread_0_wipes_and_fails, true},
    };
    host.answers.is_editing = 1;
    wiped = &host;
    for (const host_case& c : cases) {
        host.filter()->exfunc->exec_multi_thread_func = c.service;
        for (const std::int64_t rows_a_slab : {1, 2}) // five slabs of the clip's rows, or two
            for (int range = 1; range <= max_range; ++range) {
                SCOPED_TRACE(::testing::Message() << c.what << ", range " << range << ", " << rows_a_slab << " rows a slab");
                call_split = {0, rows_a_slab * 13 * (2 * range + 1)};
                host.set_tracks(6, range);
                host.prepare_frame(4, 16, sentinel, clip.frame(4));
                const auto before = snapshot(host);
                host.prepare_frame(4, 16, sentinel);
                const auto wiped_destination = snapshot(host);
                host.prepare_frame(4, 16, sentinel, clip.frame(4));
                EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
                EXPECT_EQ(snapshot(host), c.wipes ? wiped_destination : filtered(before, 4, range, 6, 16));
            }
    }
    host.withdraw_threads();
}

// Answers that would make the plug-in call outside its kernel table, read through a null image or
// filter an impossible frame: the frame comes back untouched and TRUE is returned.
TEST_F(plugin_fixture, faulty_answers_leave_the_destination_untouched)
{
    struct fault_case {
        const char* what;
        std::function<void(standin::host_standin&)> bend;
        bool asks_cache;
    };
    const fault_case cases[] = {
        {"range -1", [](auto& h) { h.set_tracks(6, -1); }, false},
        {"range 8", [](auto& h) { h.set_tracks(6, 8); }, false},
        {"range 40", [](auto& h) { h.set_tracks(6, 40); }, false},
        {"no image for the next frame", [](auto& h) { h.answers.no_image = {5}; }, true},
        {"no image for the centre", [](auto& h) { h.answers.no_image = {4}; }, true},
        {"width 0", [](auto& h) { h.proc_info().w = 0; }, false},
        {"height -1", [](auto& h) { h.proc_info().h = -1; }, false},
        {"pitch below width", [](auto& h) { h.proc_info().max_w = 12; }, false},
        {"pitch too large for a row gap", [](auto& h) { h.proc_info().max_w = INT32_MAX; }, false},
    };
    host.answers.is_editing = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.set_tracks(6, 3);
        host.answers.no_image.clear();
        host.prepare_frame(4, 16, sentinel, clip.frame(4));
        c.bend(host);
        host.calls.clear();
        const auto before = snapshot(host);
        EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
        EXPECT_EQ(snapshot(host), before);
        const bool asked = std::any_of(host.calls.begin(), host.calls.end(),
                                       [](const std::string& s) { return s.rfind("get_ycp", 0) == 0; });
        EXPECT_EQ(asked, c.asks_cache);
    }
}

// Processors described by their CPUID and XGETBV answers.
struct fake_processor {
    bool has_cpuid = true;
    std::uint32_t highest_standard = 0xD;         // EAX of leaf 0
    std::uint32_t highest_extended = 0x80000008u; // EAX of leaf 0x80000000
    std::uint32_t extended_edx = ~0u;             // EDX of leaf 0x80000001
    std::uint32_t standard_ecx = ~0u;             // ECX of leaf 1
    std::uint32_t standard_edx = ~0u;             // EDX of leaf 1
    std::uint32_t leaf7_ebx = ~0u;                // EBX of leaf 7
    std::uint64_t xcr0 = 0xE7;                    // x87, SSE, AVX and AVX-512 state saved
    int xgetbv_asked = 0;
};
fake_processor current_fake;
const cpu_probe fake_probe = {
    [] { return current_fake.has_cpuid; },
    [](std::uint32_t leaf, std::uint32_t) {
        // Every leaf answers, beyond the highest too: the probe must look at the highest first.
        const fake_processor& f = current_fake;
        switch (leaf) {
        case 0: return cpuid_result{f.highest_standard, 0, 0, 0};
        case 1: return cpuid_result{0, 0, f.standard_ecx, f.standard_edx};
        case 7: return cpuid_result{0, f.leaf7_ebx, 0, 0};
        case 0x80000000u: return cpuid_result{f.highest_extended, 0, 0, 0};
        case 0x80000001u: return cpuid_result{0, 0, 0, f.extended_edx};
        default: return cpuid_result{};
        }
    },
    [](std::uint32_t xcr) -> std::uint64_t {
        // The instruction faults unless the system has enabled it.
        EXPECT_TRUE(current_fake.standard_ecx & (1u << 27)) << "XGETBV asked without OSXSAVE";
        EXPECT_EQ(xcr, 0u);
        ++current_fake.xgetbv_asked;
        return current_fake.xcr0;
    }};

TEST(filter_init, accepts_only_processors_with_the_builds_features)
{
    struct probe_case {
        const char* what;
        std::function<void(fake_processor&)> alter;
        bool accepted_3dnow, accepted_sse, accepted_avx2;
    };
    auto clear = [](std::uint32_t fake_processor::*word, std::uint32_t bits) {
        return [word, bits](fake_processor& p) { p.*word &= ~bits; };
    };
    const probe_case cases[] = {
        {"everything", [](fake_processor&) {}, true, true, true},
        {"no CPUID", [](fake_processor& p) { p.has_cpuid = false; }, false, false, false},
        {"no extended leaf 0x80000001", [](fake_processor& p) { p.highest_extended = 0x80000000u; }, false, true, true},
        {"extended leaves answer below 0x80000000", [](fake_processor& p) { p.highest_extended = 5; }, false, true, true},
        {"3DNow! without its extensions", clear(&fake_processor::extended_edx, 1u << 30), false, true, true},
        {"extensions without 3DNow!", clear(&fake_processor::extended_edx, 1u << 31), false, true, true},
        {"3DNow! and extensions, nothing else",
         [](fake_processor& p) {
             p.highest_standard = 1;
             p.extended_edx = 0xC0000000u;
             p.standard_ecx = p.standard_edx = p.leaf7_ebx = 0;
         },
         true, false, false},
        {"no MMX", clear(&fake_processor::standard_edx, 1u << 23), true, false, true},
        {"no FXSR", clear(&fake_processor::standard_edx, 1u << 24), true, false, true},
        {"no SSE", clear(&fake_processor::standard_edx, 1u << 25), true, false, true},
        {"MMX, FXSR and SSE only",
         [](fake_processor& p) {
             p.extended_edx = p.standard_ecx = p.leaf7_ebx = 0;
             p.standard_edx = 0x03800000u;
         },
         false, true, false},
        {"no AVX2", clear(&fake_processor::leaf7_ebx, 1u << 5), true, true, false},
        {"AVX2 only", [](fake_processor& p) { p.leaf7_ebx = 1u << 5; }, true, true, true},
        {"no leaf 7", [](fake_processor& p) { p.highest_standard = 6; }, true, true, false},
        {"no AVX", clear(&fake_processor::standard_ecx, 1u << 28), true, true, false},
        {"XGETBV not enabled by the system", clear(&fake_processor::standard_ecx, 1u << 27), true, true, false},
        {"the system does not save AVX state", [](fake_processor& p) { p.xcr0 = 0x3; }, true, true, false},
        {"the system does not save SSE state", [](fake_processor& p) { p.xcr0 = 0x5; }, true, true, false},
        {"x87, SSE and AVX state saved", [](fake_processor& p) { p.xcr0 = 0x7; }, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        current_fake = fake_processor{};
        c.alter(current_fake);
        active_cpu_probe = &fake_probe;
        profile::recip_table[1] = {0.0f, 0.0f};
        const bool expected = build.isa == "3dnow" ? c.accepted_3dnow
                              : build.isa == "sse"  ? c.accepted_sse
                                                    : c.accepted_avx2;
        EXPECT_EQ(filter_init(nullptr), expected ? HOST_TRUE : HOST_FALSE);
        EXPECT_EQ(initialised, expected);
        // Nothing is set up for a refused processor.
        EXPECT_EQ(profile::recip_table[1].lo, expected ? 1.0f : 0.0f);
        // Only the AVX2 build asks about the system's register saving.
        if (build.isa != "avx2") {
            EXPECT_EQ(current_fake.xgetbv_asked, 0);
        }
    }
    active_cpu_probe = &real_cpu_probe;
    initialised = false;
}

TEST_F(plugin_fixture, init_sets_up_the_table_and_constants)
{
    EXPECT_EQ(profile::recip_table[0].lo, 1.0f);
    EXPECT_EQ(profile::recip_table[1].hi, 1.0f);
    EXPECT_EQ(profile::recip_table[256].lo, 1.0f / 256);
    EXPECT_EQ(profile::recip_table[3840].hi, 1.0f / 3840);
    EXPECT_EQ(profile::recip_entries, build.recip_entries);
    EXPECT_EQ(constants.component_mask, 0x0000FFFFFFFFFFFFull);
    EXPECT_EQ(constants.weight_unit, 0x100u);
    EXPECT_EQ(constants.strength_shift >> 32, 0u);
    EXPECT_EQ(filter_exit(nullptr), HOST_TRUE);
    // A strength track of -1 stays a 32-bit count in the low half.
    host.answers.is_editing = 1;
    host.set_tracks(-1, 1);
    host.prepare_frame(0, 13, sentinel);
    host.call_proc(filter_proc);
    EXPECT_EQ(constants.strength_shift, 0xFFFFFFFFull);
}

TEST_F(plugin_fixture, refused_processor_never_filters)
{
    active_cpu_probe = &ancient_cpu;
    ASSERT_EQ(host.call_init(filter_init), HOST_FALSE);
    host.answers.is_editing = 1;
    host.prepare_frame(4, 16, sentinel, clip.frame(4));
    host.calls.clear();
    const auto before = snapshot(host);
    EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
    EXPECT_EQ(host.calls, std::vector<std::string>{"func_proc 4 -> 1"});
    EXPECT_EQ(snapshot(host), before);
}

} // namespace
} // namespace kelvo
