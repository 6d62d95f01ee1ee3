// --strength auto's noise estimate and choice, on synthetic frames whose noise is known.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/pipeline/noise_estimate.h"
#include "kelvo/pipeline/worker_threads.h"

namespace kelvo::cli {
namespace {

// The estimate on `threads` of kelvo's worker threads, as kelvo runs it.
noise_estimate estimate_on(const frame_rows& rows, int count, std::int32_t w, std::int32_t h, int threads,
                           bool vector_code = true)
{
    worker_threads workers(static_cast<std::size_t>(threads));
    return estimate_noise(rows, count, w, h, workers.runner(), vector_code);
}

struct frames {
    std::int32_t w, h;
    std::vector<std::vector<PIXEL_YC>> images;

    std::vector<const PIXEL_YC*> pointers() const
    {
        std::vector<const PIXEL_YC*> p;
        for (const auto& f : images)
            p.push_back(f.data());
        return p;
    }
};

std::int16_t clamp16(double v)
{
    return static_cast<std::int16_t>(std::lround(std::fmin(32767.0, std::fmax(-32768.0, v))));
}

// A textured still picture, a square of another texture moving `speed` pixels a frame across
// `moving` of its width (0: none), and Gaussian noise of sigma (y, cb, cr) on every frame.
frames make_frames(std::int32_t w, std::int32_t h, int count, const double (&sigma)[3], double moving = 0.0,
                   std::int32_t speed = 0, std::uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> texture(-1500, 3500);
    std::vector<PIXEL_YC> still(std::size_t(w) * h), object(std::size_t(w) * h);
    for (auto& p : still)
        p = {std::int16_t(texture(rng)), std::int16_t(texture(rng) / 2), std::int16_t(texture(rng) / 3)};
    for (auto& p : object)
        p = {std::int16_t(texture(rng)), std::int16_t(texture(rng) / 2), std::int16_t(texture(rng) / 3)};
    std::normal_distribution<double> noise(0.0, 1.0);
    const std::int32_t side = static_cast<std::int32_t>(moving * w);
    frames f{w, h, {}};
    for (int n = 0; n < count; ++n) {
        std::vector<PIXEL_YC> image = still;
        for (std::int32_t y = 0; y < std::min(side, h); ++y)
            for (std::int32_t x = 0; x < side; ++x) {
                // The object's texture travels with it: each frame samples it further along.
                const std::int32_t at = (x + (w - side) / 2 + n * speed) % w;
                image[std::size_t(y) * w + (x + n * speed) % w] = object[std::size_t(y) * w + at];
            }
        for (auto& p : image)
            p = {clamp16(p.y + sigma[0] * noise(rng)), clamp16(p.cb + sigma[1] * noise(rng)),
                 clamp16(p.cr + sigma[2] * noise(rng))};
        f.images.push_back(std::move(image));
    }
    return f;
}

noise_estimate estimate(const frames& f)
{
    const auto p = f.pointers();
    return estimate_noise(p.data(), static_cast<int>(p.size()), f.w, f.h);
}

// Each component's sigma comes back within a few percent, whatever the others hold, and at any
// frame size, including frames narrower or lower than a block.
TEST(noise_estimate, measures_each_components_sigma)
{
    struct noise_case {
        std::int32_t w, h;
        int count;
        double sigma[3];
    };
    const noise_case cases[] = {
        {96, 64, 7, {30, 30, 30}},  {96, 64, 7, {200, 50, 10}}, {96, 64, 15, {600, 600, 600}},
        {160, 48, 3, {80, 0, 160}}, {7, 5, 7, {100, 100, 100}}, {1, 200, 7, {50, 50, 50}},
    };
    for (const noise_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " sigma " << c.sigma[0] << " " << c.sigma[1]
                                          << " " << c.sigma[2]);
        const noise_estimate e = estimate(make_frames(c.w, c.h, c.count, c.sigma));
        EXPECT_EQ(e.pairs, c.count - 1);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(e.sigma[j], c.sigma[j], 0.08 * c.sigma[j] + 1.0) << "component " << j;
    }
}

// Motion adds spread only where the picture moves: with 60 % of the width (a third of the
// picture) moving fast, the estimate still reads the still part's noise.
TEST(noise_estimate, moving_content_does_not_count_as_noise)
{
    const double sigma[3] = {60, 40, 40};
    const noise_estimate e = estimate(make_frames(128, 96, 7, sigma, 0.6, 5));
    EXPECT_NEAR(e.sigma[0], 60, 6);
    EXPECT_NEAR(e.sigma[1], 40, 4);
}

// A cut between two of the frames changes every block once: the other pairs still read the noise.
TEST(noise_estimate, a_cut_among_the_first_frames_does_not_count_as_noise)
{
    const double sigma[3] = {50, 50, 50};
    frames f = make_frames(96, 64, 7, sigma, 0.0, 0, 3);
    const frames other = make_frames(96, 64, 7, sigma, 0.0, 0, 4);
    for (int n = 3; n < 7; ++n)
        f.images[n] = other.images[n];
    const noise_estimate e = estimate(f);
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(e.sigma[j], 50, 5) << "component " << j;
}

// A clean clip with a textured object moving fast: no noise to average, so auto takes the lowest
// strength, at which the moving texture (differences in the thousands) gets no weight and is left
// as it is.
TEST(noise_estimate, a_clean_moving_clip_gets_strength_0)
{
    const double none[3] = {0, 0, 0};
    const frames f = make_frames(128, 96, 7, none, 0.6, 5);
    const noise_estimate e = estimate(f);
    EXPECT_EQ(e.sigma[0], 0.0);
    EXPECT_EQ(strength_for_noise(e), 0);
    const auto p = f.pointers();
    EXPECT_EQ(choose_strength(p.data(), 7, 7, f.w, f.h, 6, 0, 31).strength, 0);
}

TEST(noise_estimate, too_few_frames_measure_nothing)
{
    const double sigma[3] = {100, 100, 100};
    EXPECT_EQ(estimate(make_frames(32, 32, 1, sigma)).pairs, 0);
    EXPECT_EQ(estimate(make_frames(32, 32, 0, sigma)).pairs, 0);
}

// Each step of strength doubles the distance that still counts: the strength follows log2 of the
// noise's squared distance. Sigmas here are equal on the three components.
TEST(noise_estimate, strength_grows_by_one_for_each_doubling_of_the_noise_power)
{
    struct choice_case {
        double sigma;
        std::int32_t strength;
    };
    // Two noisy samples of a pixel lie 6 sigma^2 apart (squared, over three components); the
    // strength brings that to about 32: 6 sigma^2 = 32 * 2^s.
    const choice_case cases[] = {
        {0, 0},     {2, 0},      {std::sqrt(32.0 * 128 / 6), 7}, {std::sqrt(32.0 * 1024 / 6), 10},
        {30, 7},    {85, 10},    {160, 12},                      {320, 14},
        {20000, 26},
    };
    for (const choice_case& c : cases) {
        noise_estimate e;
        e.pairs = 6;
        e.sigma[0] = e.sigma[1] = e.sigma[2] = c.sigma;
        EXPECT_EQ(strength_for_noise(e), c.strength) << "sigma " << c.sigma;
    }
    // Halfway between two strengths (on a log scale) the higher one is taken.
    noise_estimate below, above;
    below.sigma[0] = std::sqrt(32.0 * std::pow(2.0, 9.49) / 2);
    above.sigma[0] = std::sqrt(32.0 * std::pow(2.0, 9.51) / 2);
    EXPECT_EQ(strength_for_noise(below), 9);
    EXPECT_EQ(strength_for_noise(above), 10);
}

TEST(noise_estimate, the_decision_says_what_it_chose_and_keeps_to_the_modules_limits)
{
    // Luma sigma 187.0 in the editor's units is 10.0 steps of 8-bit video.
    const double sigma[3] = {187.0, 187.0, 187.0};
    const frames f = make_frames(96, 64, 7, sigma);
    const auto p = f.pointers();
    const strength_decision d = choose_strength(p.data(), 7, 7, f.w, f.h, 6, 0, 31);
    EXPECT_EQ(d.strength, 13);
    EXPECT_EQ(d.message.rfind("strength 13 chosen for noise of about ", 0), 0u) << d.message;
    EXPECT_NE(d.message.find(" (luma sigma, 8-bit units)"), std::string::npos) << d.message;
    const double said = std::stod(d.message.substr(std::string("strength 13 chosen for noise of about ").size()));
    EXPECT_NEAR(said, 10.0, 0.6);

    EXPECT_EQ(choose_strength(p.data(), 7, 7, f.w, f.h, 6, 0, 9).strength, 9);
    EXPECT_EQ(choose_strength(p.data(), 7, 7, f.w, f.h, 6, 15, 20).strength, 15);
}

TEST(noise_estimate, a_clip_shorter_than_the_window_gets_the_modules_default)
{
    const double sigma[3] = {300, 300, 300};
    const frames f = make_frames(32, 32, 4, sigma);
    const auto p = f.pointers();
    for (int count : {1, 4}) {
        const strength_decision d = choose_strength(p.data(), count, 7, f.w, f.h, 6, 0, 31);
        EXPECT_EQ(d.strength, 6);
        EXPECT_EQ(d.message, "the clip has " + std::to_string(count) + (count == 1 ? " frame" : " frames") +
                                 ", fewer than the 7 the range spans, too few to judge its noise: strength 6, "
                                 "the module's default");
    }
}

// kelvo hands the frames over a band of rows at a time, converted into the estimate's scratch, and
// the estimate spreads the bands over threads: the answer is the whole-frame pass's, exactly, for
// any number of threads, including frames whose rows end inside a block and frames narrower or
// lower than one.
TEST(noise_estimate, bands_on_any_number_of_threads_give_the_whole_frame_answer)
{
    const double sigma[3] = {90, 40, 20};
    for (const auto& [w, h] : {std::pair{96, 64}, {33, 70}, {7, 5}, {1, 200}, {640, 48}}) {
        const frames f = make_frames(w, h, 7, sigma, 0.4, 3, 9);
        const noise_estimate whole = estimate(f);
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h << ", " << threads << " threads");
            const frame_rows rows = [&f](int k, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch) {
                const std::size_t pixels = std::size_t(y1 - y0) * std::size_t(f.w);
                std::memcpy(scratch, f.images[std::size_t(k)].data() + std::size_t(y0) * std::size_t(f.w),
                            pixels * sizeof(PIXEL_YC));
                // The spare rows hold rubbish the estimate must not read.
                std::memset(static_cast<void*>(scratch + pixels), 0x7f, std::size_t(frame_rows_spare) * std::size_t(f.w) * sizeof(PIXEL_YC));
                return static_cast<const PIXEL_YC*>(scratch);
            };
            const noise_estimate banded = estimate_on(rows, 7, f.w, f.h, threads);
            EXPECT_EQ(banded.pairs, whole.pairs);
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(banded.sigma[j], whole.sigma[j]) << "component " << j;
        }
    }
}

// A band that cannot be had (a conversion that fails) fails the estimate, whichever thread meets it.
TEST(noise_estimate, a_failing_band_fails_the_estimate)
{
    const double sigma[3] = {90, 40, 20};
    const frames f = make_frames(64, 256, 7, sigma);
    for (int threads : {1, 4}) {
        const frame_rows rows = [&f](int k, std::int32_t y0, std::int32_t, PIXEL_YC*) -> const PIXEL_YC* {
            if (k == 5 && y0 >= 128)
                throw std::runtime_error("frame 5 cannot be converted");
            return f.images[std::size_t(k)].data() + std::size_t(y0) * std::size_t(f.w);
        };
        EXPECT_THROW(estimate_on(rows, 7, f.w, f.h, threads), std::runtime_error) << threads << " threads";
    }
}

// The vector code sums the same integers as the plain code, over samples anywhere in 16 bits
// (differences up to 65535 either way, squares up to 2^32), at widths that are and are not whole
// blocks.
TEST(noise_estimate, the_vector_code_sums_exactly_what_the_plain_code_does)
{
    if (!estimate_has_vector_code())
        GTEST_SKIP() << "no vector code on this processor";
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> any(-32768, 32767), coin(0, 3);
    for (const auto& [w, h] : {std::pair{16, 16}, {48, 40}, {33, 70}, {640, 32}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        frames f{w, h, {}};
        for (int n = 0; n < 5; ++n) {
            std::vector<PIXEL_YC> image(std::size_t(w) * std::size_t(h));
            // Now and then a sample at either end of the range, so differences reach 65535.
            auto sample = [&] { return std::int16_t(coin(rng) == 0 ? (coin(rng) % 2 ? 32767 : -32768) : any(rng)); };
            for (auto& p : image)
                p = {sample(), sample(), sample()};
            f.images.push_back(std::move(image));
        }
        const auto p = f.pointers();
        const frame_rows rows = [&p, w](int k, std::int32_t y0, std::int32_t, PIXEL_YC*) {
            return p[std::size_t(k)] + std::size_t(y0) * std::size_t(w);
        };
        const noise_estimate vector = estimate_on(rows, 5, w, h, 2, true);
        const noise_estimate plain = estimate_on(rows, 5, w, h, 2, false);
        for (int j = 0; j < 3; ++j) {
            EXPECT_GT(plain.sigma[j], 1000.0) << "component " << j; // the samples are far apart
            EXPECT_EQ(vector.sigma[j], plain.sigma[j]) << "component " << j;
        }
    }
}

} // namespace
} // namespace kelvo::cli
