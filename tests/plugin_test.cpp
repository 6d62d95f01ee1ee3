// One build's binding as the host sees it, through the host stand-in's log and destination.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plain_reference.h"
#include "plugin/build_profile.h"
#include "plugin/plugin.h"
#include "tests/builds.h"
#include "tests/module_threads.h"
#include "tests/reference_frame.h"
#include "standin/host_standin.h"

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

std::vector<PIXEL_YC> snapshot(host::host_standin& host)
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
    plugin_fixture() : clip(13, 5, 9, 1234), host(13, 5, 9, [this](std::int32_t n) { return clip.frame(n); }) {}

    void SetUp() override
    {
        if (!build.processor_runs_it())
            GTEST_SKIP() << "this processor cannot run the " << build.isa << " kernels";
        active_cpu_probe = &capable_cpu;
        ASSERT_EQ(filter_init(nullptr), HOST_TRUE);
    }
    void TearDown() override
    {
        filter_exit(nullptr);
        testing::set_module_threads(nullptr);
        active_cpu_probe = &real_cpu_probe;
        initialised = false;
    }

    // Starts the binding anew with KELVO_MODULE_THREADS at `threads` (nullptr: unset).
    void restart(const char* threads)
    {
        ASSERT_EQ(filter_exit(nullptr), HOST_TRUE);
        testing::set_module_threads(threads);
        ASSERT_EQ(filter_init(nullptr), HOST_TRUE);
    }

    std::vector<PIXEL_YC> filtered(std::vector<PIXEL_YC> image, std::int32_t n, int range,
                                   std::uint32_t strength, std::int32_t max_w)
    {
        return testing::reference_frame(build_reference, clip, n, range, strength, max_w, std::move(image),
                                        profile::recip_table);
    }

    testing::test_clip clip;
    host::host_standin host;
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
    // The calling thread alone talks to the host, however many threads filter the rows.
    for (const char* threads : {"1", "4"})
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "range " << c.range << ", threads " << threads);
        restart(threads);
        host.set_tracks(6, c.range);
        host.prepare_frame(c.frame, 13, sentinel, clip.frame(c.frame));
        host.calls.clear();
        const auto before = snapshot(host);
        EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
        EXPECT_EQ(host.calls, std::vector<std::string>{"is_editing -> 1"} +
                                  requests(c.cache_count, 13, 5, c.first) +
                                  std::vector<std::string>{"func_proc " + std::to_string(c.frame) + " -> 1"});
        // Range 0 gathers the window and leaves the frame as it came.
        if (c.range == 0) {
            EXPECT_EQ(snapshot(host), before);
        }
    }
}

// Every range and a spread of strengths, rows written max_w apart while the window is read packed;
// the padding after each row keeps the sentinel. On the calling thread alone and spread over it and
// two workers.
TEST_F(plugin_fixture, filters_every_range_into_a_padded_destination)
{
    host.answers.is_editing = 1;
    for (const char* threads : {"1", "3"})
    for (std::int32_t max_w : {13, 14, 40}) {
        restart(threads);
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

int workers_the_system_makes = 0;
int worker_starts_asked = 0;
bool start_some_workers(int index)
{
    ++worker_starts_asked;
    return index < workers_the_system_makes && start_system_worker(index);
}

// A worker the system cannot make leaves its rows to the threads there are: every frame is filtered
// all the same, and the calls after it do not ask again until func_exit.
TEST_F(plugin_fixture, rows_of_a_worker_that_cannot_be_made_go_to_the_others)
{
    host.answers.is_editing = 1;
    for (int makeable : {0, 1, 3}) {
        SCOPED_TRACE(::testing::Message() << makeable << " workers made");
        ASSERT_EQ(filter_exit(nullptr), HOST_TRUE);
        workers_the_system_makes = makeable;
        worker_starts_asked = 0;
        start_worker = start_some_workers;
        restart("5"); // the clip's 5 rows: 4 workers wanted
        for (int range = 1; range <= 7; ++range) {
            host.set_tracks(6, range);
            host.prepare_frame(4, 16, sentinel, clip.frame(4));
            const auto before = snapshot(host);
            EXPECT_EQ(host.call_proc(filter_proc), HOST_TRUE);
            EXPECT_EQ(snapshot(host), filtered(before, 4, range, 6, 16)) << "range " << range;
        }
        EXPECT_EQ(slab_workers(), makeable);
        EXPECT_EQ(worker_starts_asked, makeable + 1);
        start_worker = start_system_worker;
    }
}

// Answers that would make the plug-in call outside its kernel table, read through a null image or
// filter an impossible frame: the frame comes back untouched and TRUE is returned.
TEST_F(plugin_fixture, faulty_answers_leave_the_destination_untouched)
{
    struct fault_case {
        const char* what;
        std::function<void(host::host_standin&)> bend;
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
