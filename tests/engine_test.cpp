// The weighted average and the reciprocal table, against worked cases and an exact model.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include "engine/pixel_average.h"
#include "engine/plain_reference.h"
#include "engine/rounding_3dnow.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "testing/test_clip.h"
#include "tests/worked_pixels.h"

namespace kelvo {
namespace {

struct recip_fixture : ::testing::Test {
    static void SetUpTestSuite() { build_recip_table(table.data(), table.size()); }
    static std::vector<recip_pair> table;
};
std::vector<recip_pair> recip_fixture::table(recip_max_weight + 2);

TEST_F(recip_fixture, worked_pixel_cases_for_both_builds)
{
    for (const auto& c : testing::worked_pixels) {
        SCOPED_TRACE(c.what);
        const PIXEL_YC window[3] = {c.previous, c.centre, c.next};
        EXPECT_EQ(reference::average_pixel_3dnow(window, 1, c.strength, table.data()), c.amd_3dnow);
        EXPECT_EQ(reference::average_pixel_sse(window, 1, c.strength, table.data()), c.sse);
    }
}

TEST_F(recip_fixture, table_entries)
{
    EXPECT_EQ(table[0].lo, 1.0f);
    EXPECT_EQ(table[1].lo, 1.0f);
    EXPECT_EQ(table[256].lo, std::ldexp(1.0f, -8));
    // Entry 3840 is the single nearest to 1/3840: both neighbours are farther off.
    const float e = table[3840].lo;
    const double exact = 1.0 / 3840.0;
    EXPECT_LT(std::fabs(e - exact), std::fabs(std::nextafter(e, 1.0f) - exact));
    EXPECT_LT(std::fabs(e - exact), std::fabs(std::nextafter(e, 0.0f) - exact));
    EXPECT_LT(static_cast<double>(table[751].lo), 1.0 / 751.0);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i].lo, table[i].hi) << i;
    EXPECT_EQ(table[3841].lo, 0.0f); // the wide loads' extra entry
}

// A window whose pixels are all equal comes back unchanged, whatever the value, range and strength.
TEST_F(recip_fixture, equal_window_is_unchanged)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-32768, 32767), range(1, 7), strength(0, 31);
    for (int i = 0; i < 20000; ++i) {
        const PIXEL_YC p = {static_cast<std::int16_t>(value(rng)), static_cast<std::int16_t>(value(rng)),
                            static_cast<std::int16_t>(value(rng))};
        const int r = range(rng);
        const std::uint32_t s = strength(rng);
        std::vector<PIXEL_YC> window(2 * r + 1, p);
        ASSERT_EQ(reference::average_pixel_3dnow(window.data(), r, s, table.data()), p) << r << " " << s;
        ASSERT_EQ(reference::average_pixel_sse(window.data(), r, s, table.data()), p) << r << " " << s;
    }
}

TEST(neighbour_weight, follows_the_shifted_distance)
{
    const PIXEL_YC c = {100, 0, 0};
    // Strength 31: a neighbour weighs 255 or 256, never more than the centre.
    EXPECT_EQ(neighbour_weight({32767, 32767, 32767}, {-32768, -32768, -32768}, 31), 256);
    EXPECT_EQ(neighbour_weight({-32768, -32768, 0}, {0, 0, 0}, 31), 255);
    // Shifts of 32 and more, as a track value of -1 gives, leave nothing of the distance.
    EXPECT_EQ(neighbour_weight({20000, 0, 0}, c, 0xFFFFFFFFu), 256);
    EXPECT_EQ(neighbour_weight({101, 1, 1}, c, 0), 253);
    EXPECT_EQ(neighbour_weight({116, 0, 0}, c, 0), 0);
    // 32767 - (-32768) wraps to -1: opposite ends of the range, yet at strength 0 it weighs 255.
    EXPECT_EQ(neighbour_weight({32767, 0, 0}, {-32768, 0, 0}, 0), 255);
}

// Range 7 with every neighbour at full weight divides by 3840.
TEST_F(recip_fixture, range_7_at_full_weight)
{
    std::vector<PIXEL_YC> window(15, PIXEL_YC{1000, -7, 3});
    window[0] = {1000 + 15 * 10, -7, 3}; // distance 22500 >> 31 = 0: still full weight
    const PIXEL_YC out = reference::average_pixel_sse(window.data(), 7, 31, table.data());
    EXPECT_EQ(out, (PIXEL_YC{1010, -7, 3}));
    EXPECT_EQ(reference::average_pixel_3dnow(window.data(), 7, 31, table.data()), out);
}

// The 3DNow! steps, emulated, against exact arithmetic.
TEST(amd_3dnow_rounding, steps_truncate_and_round_as_the_unit_does)
{
    using namespace amd_3dnow;
    auto as_float = [](std::uint32_t b) { float f; std::memcpy(&f, &b, 4); return f; };
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int32_t> sums(-(1 << 27), 1 << 27);
    for (int i = 0; i < 100000; ++i) {
        const std::int32_t s = sums(rng);
        const double single = as_float(int_to_single(s));
        // toward zero: not above |s|, and the next single away from zero is above it
        const double magnitude = std::fabs(static_cast<double>(s));
        const double ulp = std::nextafter(static_cast<float>(std::fabs(single)), INFINITY) - std::fabs(single);
        ASSERT_LE(std::fabs(single), magnitude);
        ASSERT_LT(magnitude - std::fabs(single), ulp);
        // Through memory: on i386 the x87 unit would keep the quotient in extended precision.
        volatile float stored = 1.0f / static_cast<float>(256 + i % 3585);
        const float factor = stored;
        const double exact = single * static_cast<double>(factor); // exact in double
        const float product = as_float(multiply(int_to_single(s), bits_of(factor)));
        // nearest: no single lies closer to the exact product
        const double err = std::fabs(product - exact);
        ASSERT_LE(err, std::fabs(std::nextafter(product, 1e30f) - exact));
        ASSERT_LE(err, std::fabs(std::nextafter(product, -1e30f) - exact));
        ASSERT_EQ(single_to_int(bits_of(product)), static_cast<std::int32_t>(std::trunc(product)));
    }
    EXPECT_EQ(single_to_int(bits_of(3e9f)), INT32_MAX);
    EXPECT_EQ(single_to_int(bits_of(-3e9f)), INT32_MIN);
    EXPECT_EQ(multiply(bits_of(0.0f), bits_of(5.0f)), 0u);
}

// The SSE build's plain path under each SSE rounding mode, against a model computed in double
// precision (exact for these magnitudes) and rounded by hand.
class sse_rounding_modes : public ::testing::TestWithParam<pipeline::rounding_mode> {
protected:
    pipeline::sse_rounding_scope mode_{GetParam()};
};

double round_in_mode(double v, pipeline::rounding_mode mode)
{
    switch (mode) {
    case pipeline::rounding_mode::down: return std::floor(v);
    case pipeline::rounding_mode::up: return std::ceil(v);
    case pipeline::rounding_mode::zero: return std::trunc(v);
    default: {
        const double f = std::floor(v), d = v - f;
        return d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0) ? f + 1 : f;
    }
    }
}

// The single nearest to v in the mode's direction, found among v's two single neighbours.
double to_single_in_mode(double v, pipeline::rounding_mode mode)
{
    float below = static_cast<float>(v);
    if (below > v)
        below = std::nextafter(below, -INFINITY);
    const float above = below == v ? below : std::nextafter(below, INFINITY);
    if (below == above)
        return below;
    switch (mode) {
    case pipeline::rounding_mode::down: return below;
    case pipeline::rounding_mode::up: return above;
    case pipeline::rounding_mode::zero: return v < 0 ? above : below;
    default: {
        const double db = v - below, da = above - v;
        if (db != da)
            return db < da ? below : above;
        std::uint32_t bits;
        std::memcpy(&bits, &below, 4);
        return (bits & 1) ? above : below;
    }
    }
}

TEST_P(sse_rounding_modes, plain_path_matches_the_exact_model)
{
    std::vector<recip_pair> table(recip_max_weight + 2);
    {
        const pipeline::sse_rounding_scope nearest(pipeline::rounding_mode::nearest);
        build_recip_table(table.data(), table.size());
    }
    const pipeline::rounding_mode mode = GetParam();
    std::mt19937 rng(static_cast<std::uint32_t>(mode));
    std::uniform_int_distribution<int> value(-32768, 32767), range(1, 7), strength(0, 31), small(-60, 60);
    std::uniform_int_distribution<int> spread(0, 1);
    for (int i = 0; i < 20000; ++i) {
        const int r = range(rng);
        const std::uint32_t s = strength(rng);
        std::vector<PIXEL_YC> window(2 * r + 1);
        const PIXEL_YC c = {static_cast<std::int16_t>(value(rng)), static_cast<std::int16_t>(value(rng)),
                            static_cast<std::int16_t>(value(rng))};
        for (auto& p : window) {
            const bool near = spread(rng);
            auto pick = [&](std::int16_t v) {
                return static_cast<std::int16_t>(near ? std::clamp(v + small(rng), -32768, 32767) : value(rng));
            };
            p = {pick(c.y), pick(c.cb), pick(c.cr)};
        }
        window[r] = c;
        std::int64_t total = 256, sum[3] = {256 * c.y, 256 * c.cb, 256 * c.cr};
        for (int k = 0; k <= 2 * r; ++k) {
            if (k == r)
                continue;
            const std::int32_t w = neighbour_weight(window[k], c, s);
            total += w;
            sum[0] += w * window[k].y;
            sum[1] += w * window[k].cb;
            sum[2] += w * window[k].cr;
        }
        std::int16_t expected[3];
        for (int j = 0; j < 3; ++j) {
            const double single = to_single_in_mode(static_cast<double>(sum[j]), mode);
            const double q = to_single_in_mode(single * static_cast<double>(table[total].lo), mode);
            expected[j] = clamp_to_int16(static_cast<std::int32_t>(round_in_mode(q, mode)));
        }
        const PIXEL_YC out = reference::average_pixel_sse(window.data(), r, s, table.data());
        ASSERT_EQ(out, (PIXEL_YC{expected[0], expected[1], expected[2]})) << "case " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(all_modes, sse_rounding_modes, ::testing::ValuesIn(pipeline::every_rounding_mode),
                         [](const auto& info) { return pipeline::rounding_mode_name(info.param); });

} // namespace
} // namespace kelvo
