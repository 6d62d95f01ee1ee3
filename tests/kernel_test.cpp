// One build's vector kernels against its plain kernel, byte for byte over the whole destination.
//
// Every source image, the destination and the reciprocal table end exactly at an inaccessible page,
// so a kernel that reads or writes one byte past the last pixel (or loads past the table) faults.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cpuid.h>
#include <xmmintrin.h>

#include "engine/kernels.h"
#include "engine/plain_reference.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "plugin/build_profile.h"
#include "standin/guarded_buffer.h"
#include "testing/builds.h"
#include "testing/test_clip.h"
#include "tests/worked_pixels.h"

namespace kelvo {
namespace {

constexpr testing::isa_traits build = testing::this_build.traits;
const kernel_fn* const vector_kernels = profile::kernels;
constexpr auto plain_kernel = build.reference;
// Kernels run on an emulator whose PI2FD rounds to nearest get values small enough that every sum
// is below 2^24, where both conversions are exact. Large sums are the plain kernel's tests.
constexpr testing::value_spread wide_values = build.emulated_here ? testing::value_spread{-4096, 4096}
                                                                  : testing::full_values;
constexpr std::int32_t large_noise = build.emulated_here ? 250 : 3000;
constexpr bool sixteen_pixel_steps = build.isa == "avx2";
#if defined(_WIN32)
constexpr bool windows_target = true;
#else
constexpr bool windows_target = false;
#endif

constexpr PIXEL_YC sentinel = {0x5A5A, -0x5A5B, 0x1234};

// The build's reciprocal table, ending at a guard page like the images.
class guarded_recip_table {
public:
    guarded_recip_table() : memory_(profile::recip_entries * sizeof(recip_pair))
    {
        build_recip_table(data(), profile::recip_entries);
    }
    recip_pair* data() const { return static_cast<recip_pair*>(memory_.data()); }

private:
    standin::guarded_buffer memory_;
};

struct frame_case {
    std::int32_t width, height, max_w;
    int range;
    std::uint32_t strength;
    testing::value_spread values;
    std::int32_t noise;
    std::uint32_t seed;
};

std::string describe(const frame_case& c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " max_w " + std::to_string(c.max_w) +
           " range " + std::to_string(c.range) + " strength " + std::to_string(c.strength) + " values " +
           std::to_string(c.values.low) + ".." + std::to_string(c.values.high) + " seed " + std::to_string(c.seed);
}

// A destination of height rows max_w apart, ending right after the last row's last pixel, and
// `lead` pixels before it that the kernels must leave alone (they shift its alignment).
struct destination {
    explicit destination(const frame_case& c, std::size_t lead_pixels = 0)
        : lead(lead_pixels), pixels(static_cast<std::size_t>(c.height - 1) * c.max_w + c.width),
          memory((lead + pixels) * sizeof(PIXEL_YC))
    {
        std::fill(buffer(), buffer() + lead + pixels, sentinel);
    }
    PIXEL_YC* buffer() const { return static_cast<PIXEL_YC*>(memory.data()); }
    PIXEL_YC* data() const { return buffer() + lead; }
    std::vector<PIXEL_YC> contents() const { return {buffer(), buffer() + lead + pixels}; }

    std::size_t lead, pixels;
    standin::guarded_buffer memory;
};

window_state block_for(const testing::test_clip& clip, int range, PIXEL_YC* dest, std::int32_t max_w)
{
    window_state state{};
    for (int i = 0; i <= 2 * range; ++i)
        state.window_frames[i] = clip.frame(i);
    state.geometry = {clip.width(), clip.height(), (max_w - clip.width()) * 6, dest};
    return state;
}

// The range 1 kernel on one-pixel frames, where the pixel is the last of its row and of the image.
PIXEL_YC one_pixel_range_1(const std::array<PIXEL_YC, 3>& window, std::uint32_t strength, const recip_pair* table)
{
    std::vector<standin::guarded_buffer> frames;
    window_state state{};
    for (int i = 0; i < 3; ++i) {
        frames.emplace_back(sizeof(PIXEL_YC));
        std::memcpy(frames.back().data(), &window[i], sizeof(PIXEL_YC));
        state.window_frames[i] = static_cast<const PIXEL_YC*>(frames.back().data());
    }
    standin::guarded_buffer dest(sizeof(PIXEL_YC));
    state.geometry = {1, 1, 0, static_cast<PIXEL_YC*>(dest.data())};
    kernel_constants constants = initial_kernel_constants;
    constants.strength_shift = strength;
    vector_kernels[0](state, constants, table);
    return *static_cast<const PIXEL_YC*>(dest.data());
}

struct kernel_fixture : ::testing::Test {
    guarded_recip_table table;

    void SetUp() override
    {
        if (!build.processor_runs_it())
            GTEST_SKIP() << "this processor (or its system) cannot run the " << build.isa << " kernels";
    }

    // The range's vector kernel over `clip` at strength 6, into a destination as wide as the clip.
    void run_kernel(const testing::test_clip& clip, int range)
    {
        const std::int32_t w = clip.width();
        destination dest(frame_case{w, clip.height(), w, range, 6, testing::picture_values, 40, 0});
        window_state state = block_for(clip, range, dest.data(), w);
        kernel_constants constants = initial_kernel_constants;
        constants.strength_shift = 6;
        vector_kernels[range - 1](state, constants, table.data());
    }

    // Runs the vector kernel and the plain kernel on one random window and compares every byte of
    // the destination, the padding between rows included; also checks where the cursors end.
    void expect_same_as_plain(const frame_case& c, std::size_t dest_lead = 0)
    {
        SCOPED_TRACE(describe(c) + " destination after " + std::to_string(dest_lead) + " pixels");
        const testing::test_clip clip(c.width, c.height, 2 * c.range + 1, c.seed, c.values, c.noise);
        kernel_constants constants = initial_kernel_constants;
        constants.strength_shift = c.strength;

        destination expected(c, dest_lead), actual(c, dest_lead);
        const window_state plain_state = block_for(clip, c.range, expected.data(), c.max_w);
        plain_kernel(plain_state, c.range, constants, table.data());

        window_state state = block_for(clip, c.range, actual.data(), c.max_w);
        vector_kernels[c.range - 1](state, constants, table.data());

        const auto want = expected.contents(), got = actual.contents();
        ASSERT_EQ(want.size(), got.size());
        for (std::size_t i = 0; i < dest_lead; ++i)
            ASSERT_EQ(got[i], sentinel) << "pixel " << i << " before the destination";
        for (std::size_t i = dest_lead; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "pixel " << (i - dest_lead) % c.max_w << ", row " << (i - dest_lead) / c.max_w;

        // The kernel's cursors end past the images: every slot by w x h pixels, dest by h pitches.
        const std::size_t frame_pixels = static_cast<std::size_t>(c.width) * c.height;
        for (int i = 0; i <= 2 * c.range; ++i)
            EXPECT_EQ(state.window_frames[i], clip.frame(i) + frame_pixels) << "slot " << i;
        EXPECT_EQ(state.geometry.dest, actual.data() + static_cast<std::size_t>(c.height) * c.max_w);
        EXPECT_EQ(state.geometry.width, c.width);
        EXPECT_EQ(state.geometry.height, c.height);
    }
};

// Random windows for every range, strengths across 0 .. 31, sizes with width 1, odd and even
// widths, height 1, pitches equal to and above the width, and both value spreads.
TEST_F(kernel_fixture, random_windows_match_the_plain_kernel)
{
    struct size {
        std::int32_t width, height, extra_pitch;
    };
    const size sizes[] = {{1, 1, 0}, {1, 6, 0}, {1, 5, 3}, {2, 1, 0}, {2, 3, 1}, {3, 1, 5}, {4, 4, 0},
                          {5, 2, 0}, {16, 3, 7}, {17, 5, 0}, {33, 1, 0}, {64, 2, 32}, {97, 3, 1}};
    std::vector<size> step_sizes;
    if (sixteen_pixel_steps) {
        // The AVX2 kernels take sixteen pixels a step, narrower rows another way, and end a row
        // with a step that overlaps the one before: every width up to one past a step, and the
        // widths around two and three steps; heights 1 to 4, pitches up to 2 pixels longer.
        for (std::int32_t w = 1; w <= 17; ++w)
            step_sizes.push_back({w, 1 + w % 4, w % 3});
        for (std::int32_t w : {31, 32, 47, 48, 49})
            step_sizes.push_back({w, 1 + w % 4, w % 3});
    }
    std::mt19937 rng(2024);
    std::uniform_int_distribution<std::int32_t> any_width(1, 90), any_height(1, 8), any_extra(0, 9);
    std::uint32_t strength = 0;
    for (int range = 1; range <= max_range; ++range) {
        std::vector<size> all(std::begin(sizes), std::end(sizes));
        all.insert(all.end(), step_sizes.begin(), step_sizes.end());
        for (int i = 0; i < 6; ++i)
            all.push_back({any_width(rng), any_height(rng), any_extra(rng)});
        for (const size& s : all) {
            for (const auto& values : {testing::picture_values, wide_values}) {
                // Strengths step through 0 .. 31 across the cases; small noise gives every weight at
                // some strength, large noise mostly weight 0 at low strengths.
                const frame_case c = {s.width, s.height, s.width + s.extra_pitch, range, strength, values,
                                      strength % 3 == 0 ? large_noise : 40, static_cast<std::uint32_t>(rng())};
                expect_same_as_plain(c);
                strength = (strength + 5) % 32;
            }
        }
    }
}

// The destination at every even address modulo 32 (the host's rows start anywhere): the AVX2
// kernels stream their results where the destination is 32-byte aligned and store the rest
// through the cache. Widths with and without a partial last step, one too narrow for an aligned
// step at some alignments; pitches that move every row's alignment.
TEST_F(kernel_fixture, every_destination_alignment_matches_the_plain_kernel)
{
    struct size {
        std::int32_t width, height, max_w;
    };
    const size sizes[] = {{53, 3, 55}, {48, 2, 48}, {20, 3, 21}};
    for (int range = 1; range <= max_range; ++range)
        for (const size& z : sizes)
            for (std::size_t lead = 0; lead < 16; ++lead)
                expect_same_as_plain({z.width, z.height, z.max_w, range, 7, testing::picture_values, 40,
                                      static_cast<std::uint32_t>(range * 100 + lead)},
                                     lead);
}

// The ends of the strength track and beyond it: the shift is a 64-bit count, so 31 keeps only
// distances of 2^31 and more, and a track of -1 (a count of 2^32 - 1) shifts everything out.
TEST_F(kernel_fixture, extreme_strengths_match_the_plain_kernel)
{
    for (std::uint32_t strength : {0u, 1u, 15u, 16u, 30u, 31u, 32u, 63u, 64u, 0xFFFFFFFFu})
        for (int range : {1, 4, 7})
            expect_same_as_plain({7, 3, 9, range, strength, wide_values, large_noise, strength * 31 + range});
}

// A window whose frames are all equal comes back unchanged; at range 7 every weight is 256, so the
// total is 3840, the table's last entry (for the SSE build, its 128-bit load reaches the extra one;
// the AVX2 build gathers that entry alone).
TEST_F(kernel_fixture, equal_frames_come_back_unchanged)
{
    const PIXEL_YC values[] = {{0, 0, 0}, {100, -7, 2000}, {4096, 2048, -2048}, {-4096, 4095, 1}};
    for (int range = 1; range <= max_range; ++range) {
        for (const std::int32_t w : {5, 21}) { // narrower and wider than the AVX2 kernels' step
            const std::int32_t h = 2;
            std::vector<standin::guarded_buffer> frames;
            window_state state{};
            for (int i = 0; i <= 2 * range; ++i) {
                frames.emplace_back(w * h * sizeof(PIXEL_YC));
                auto* px = static_cast<PIXEL_YC*>(frames.back().data());
                for (int p = 0; p < w * h; ++p)
                    px[p] = values[p % 4];
                state.window_frames[i] = px;
            }
            standin::guarded_buffer dest(w * h * sizeof(PIXEL_YC));
            state.geometry = {w, h, 0, static_cast<PIXEL_YC*>(dest.data())};
            kernel_constants constants = initial_kernel_constants;
            constants.strength_shift = static_cast<std::uint32_t>(range * 4);
            vector_kernels[range - 1](state, constants, table.data());
            const auto* out = static_cast<const PIXEL_YC*>(dest.data());
            for (int p = 0; p < w * h; ++p)
                EXPECT_EQ(out[p], values[p % 4]) << "range " << range << " width " << w << " pixel " << p;
        }
    }
}

// Worked pixels with known answers for each build, through the kernels on one-pixel frames.
TEST_F(kernel_fixture, worked_pixels)
{
    for (const auto& c : testing::worked_pixels) {
        if (build.emulated_here && !c.on_emulated_athlon)
            continue;
        SCOPED_TRACE(c.what);
        const PIXEL_YC result = one_pixel_range_1({c.previous, c.centre, c.next}, c.strength, table.data());
        EXPECT_EQ(result, build.isa == "3dnow" ? c.amd_3dnow : c.sse);
    }
}

// The x87 tag word after a kernel: all registers empty, as the host's floating-point code expects.
std::uint16_t x87_tag_word()
{
    struct {
        std::uint32_t control, status, tag, rest[4];
    } env;
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env) : : "memory");
    return static_cast<std::uint16_t>(env.tag);
}

// An x87 computation that goes wrong when the MMX state was left set: pushing onto a full
// register stack gives a NaN.
long double x87_sum(long double a, long double b)
{
    volatile long double x = a, y = b;
    return x + y;
}

TEST_F(kernel_fixture, x87_state_is_free_after_every_kernel)
{
    if (!build.mmx_kernels)
        GTEST_SKIP() << "these kernels use no MMX, which shares its registers with the x87 unit";
    const testing::test_clip clip(9, 3, 15, 77);
    for (int range = 1; range <= max_range; ++range) {
        run_kernel(clip, range);
        EXPECT_EQ(x87_tag_word(), 0xFFFF) << "range " << range;
        EXPECT_EQ(x87_sum(1.25L, 2.5L), 3.75L) << "range " << range;
    }
}

// Whether the upper halves of the vector registers are in use (XGETBV with ECX = 1, bit 2), where
// the processor can say (CPUID leaf 0xD, sub-leaf 1, EAX bit 2). Dirty upper halves slow every later
// SSE instruction of the host until it clears them: the kernels end with vzeroupper.
bool processor_reports_upper_state()
{
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 0xD)
        return false;
    __cpuid_count(0xD, 1, a, b, c, d);
    return (a & (1u << 2)) != 0;
}

bool upper_state_dirty()
{
    unsigned low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    return (low & (1u << 2)) != 0;
}

TEST_F(kernel_fixture, upper_vector_state_is_clean_after_every_kernel)
{
    if (!build.avx_kernels)
        GTEST_SKIP() << "these kernels use no AVX";
    if (!processor_reports_upper_state())
        GTEST_SKIP() << "this processor cannot say whether the upper vector state is in use";
    // The check sees what it is there to catch: upper halves set by hand are reported, and cleared.
    __asm__ volatile("vpcmpeqd %%ymm1, %%ymm1, %%ymm1" : : : "xmm1");
    ASSERT_TRUE(upper_state_dirty());
    __asm__ volatile("vzeroupper" : : : "memory");
    ASSERT_FALSE(upper_state_dirty());

    const testing::test_clip clip(37, 3, 15, 78); // wider than a step
    for (int range = 1; range <= max_range; ++range) {
        __asm__ volatile("vzeroupper" : : : "memory");
        run_kernel(clip, range);
        EXPECT_FALSE(upper_state_dirty()) << "range " << range;
    }
}

// A 32-bit Windows host keeps the stack only 4-byte aligned when it calls the plug-in. (Linux's i386
// ABI promises 16 bytes, which the MMX kernels' spills rely on there; the AVX2 kernels realign on
// entry on every 32-bit target.)
#if defined(__i386__)
// Calls kernel(state, constants, table) with the stack pointer at `offset` modulo 16 at the call.
extern "C" void call_with_stack_offset(kernel_fn kernel, window_state* state, const kernel_constants* constants,
                                       const recip_pair* table, std::uint32_t offset)
    __asm__("kelvo_call_with_stack_offset");
__asm__(".text\n"
        ".globl kelvo_call_with_stack_offset\n"
        "kelvo_call_with_stack_offset:\n"
        "    push %ebp\n"
        "    mov %esp, %ebp\n"
        "    sub $16, %esp\n"
        "    and $-16, %esp\n"
        "    sub $4, %esp\n"
        "    add 24(%ebp), %esp\n" // three arguments pushed below: offset modulo 16 at the call
        "    push 20(%ebp)\n"
        "    push 16(%ebp)\n"
        "    push 12(%ebp)\n"
        "    call *8(%ebp)\n"
        "    leave\n"
        "    ret\n");

TEST_F(kernel_fixture, kernels_run_from_a_stack_aligned_to_4_bytes)
{
    if (!windows_target && !build.realigns_stack)
        GTEST_SKIP() << "Linux's i386 ABI keeps the stack 16-byte aligned, which these kernels rely on";
    const frame_case base = {37, 3, 39, 1, 6, testing::picture_values, 40, 5};
    const testing::test_clip clip(base.width, base.height, max_window, base.seed);
    for (int range = 1; range <= max_range; ++range) {
        for (std::uint32_t offset : {0u, 4u, 8u, 12u}) {
            SCOPED_TRACE("range " + std::to_string(range) + ", stack offset " + std::to_string(offset));
            frame_case c = base;
            c.range = range;
            kernel_constants constants = initial_kernel_constants;
            constants.strength_shift = c.strength;
            destination expected(c), actual(c);
            plain_kernel(block_for(clip, range, expected.data(), c.max_w), range, constants, table.data());
            window_state state = block_for(clip, range, actual.data(), c.max_w);
            call_with_stack_offset(vector_kernels[range - 1], &state, &constants, table.data(), offset);
            EXPECT_EQ(actual.contents(), expected.contents());
        }
    }
}
#endif

// The SSE build rounds in whatever mode the host thread has set, and never changes it. (Not for
// builds whose results do not depend on it, and that may run where SSE does not.)
struct rounding_mode_fixture : kernel_fixture, ::testing::WithParamInterface<pipeline::rounding_mode> {
    void SetUp() override
    {
        kernel_fixture::SetUp();
        mode_.emplace(GetParam());
    }
    void TearDown() override { mode_.reset(); }

private:
    std::optional<pipeline::sse_rounding_scope> mode_;
};

TEST_P(rounding_mode_fixture, kernels_follow_the_current_mode)
{
    std::mt19937 rng(static_cast<std::uint32_t>(GetParam()) + 1);
    struct size {
        std::int32_t width, height, max_w;
    };
    // Narrower and wider than the AVX2 kernels' step, the wider one ending in an overlapping step.
    const size sizes[] = {{13, 3, 15}, {37, 2, 40}};
    for (int range = 1; range <= max_range; ++range) {
        for (std::uint32_t strength : {0u, 5u, 13u, 31u}) {
            for (const auto& values : {testing::picture_values, testing::full_values}) {
                for (const size& z : sizes) {
                    const unsigned control = _mm_getcsr() & ~0x3Fu; // control bits, not the sticky flags
                    expect_same_as_plain({z.width, z.height, z.max_w, range, strength, values, 40,
                                          static_cast<std::uint32_t>(rng())});
                    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, control);
                }
            }
        }
    }
}

// The modes do give different pictures: a quotient of 101.5 (see worked_pixels) becomes 101 or 102.
TEST_P(rounding_mode_fixture, modes_differ_on_a_tie)
{
    const PIXEL_YC result = one_pixel_range_1({{{102, 0, 0}, {101, 0, 0}, {900, 0, 0}}}, 1, table.data());
    const std::int16_t expected =
        GetParam() == pipeline::rounding_mode::nearest || GetParam() == pipeline::rounding_mode::up ? 102 : 101;
    EXPECT_EQ(result.y, expected);
}

std::vector<pipeline::rounding_mode> modes_this_build_follows()
{
    if (!build.follows_rounding_mode)
        return {};
    return {std::begin(pipeline::every_rounding_mode), std::end(pipeline::every_rounding_mode)};
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(rounding_mode_fixture);
INSTANTIATE_TEST_SUITE_P(modes, rounding_mode_fixture, ::testing::ValuesIn(modes_this_build_follows()),
                         [](const auto& info) { return pipeline::rounding_mode_name(info.param); });

} // namespace
} // namespace kelvo
