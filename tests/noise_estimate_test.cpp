// --strength auto's noise estimate and choice, on synthetic frames whose noise is known.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/pipeline/noise_estimate.h"
#include "kelvo/system/worker_pool.h"

namespace kelvo::cli {
namespace {

// The estimate on `threads` of kelvo's worker threads, as kelvo runs it.
pipeline::noise_estimate estimate_on(const pipeline::frame_rows& rows, int count, std::int32_t w, std::int32_t h,
                                     int threads, bool vector_code = true)
{
    system::worker_pool workers(static_cast<std::size_t>(threads));
    return pipeline::estimate_noise(rows, count, w, h, workers.runner(), vector_code);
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
    // Within the studio range, as pictures are: luma 8-bit 27 to 224, chroma 48 to 208.
    std::uniform_int_distribution<int> luma(200, 3900), chroma(-1460, 1460);
    std::vector<PIXEL_YC> still(std::size_t(w) * h), object(std::size_t(w) * h);
    for (auto& p : still)
        p = {std::int16_t(luma(rng)), std::int16_t(chroma(rng)), std::int16_t(chroma(rng) / 2)};
    for (auto& p : object)
        p = {std::int16_t(luma(rng)), std::int16_t(chroma(rng)), std::int16_t(chroma(rng) / 2)};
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

pipeline::noise_estimate estimate(const frames& f)
{
    const auto p = f.pointers();
    return pipeline::estimate_noise(p.data(), static_cast<int>(p.size()), f.w, f.h);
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
        const pipeline::noise_estimate e = estimate(make_frames(c.w, c.h, c.count, c.sigma));
        EXPECT_EQ(e.pairs, c.count - 1);
        EXPECT_EQ(e.tried, c.count - 1);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(e.sigma[j], c.sigma[j], 0.08 * c.sigma[j] + 1.0) << "component " << j;
    }
}

// Motion adds spread only where the picture moves: with 60 % of the width (a third of the
// picture) moving fast, the estimate still reads the still part's noise.
TEST(noise_estimate, moving_content_does_not_count_as_noise)
{
    const double sigma[3] = {60, 40, 40};
    const pipeline::noise_estimate e = estimate(make_frames(128, 96, 7, sigma, 0.6, 5));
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
    const pipeline::noise_estimate e = estimate(f);
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(e.sigma[j], 50, 5) << "component " << j;
}

// What a pair says: equal frames nothing; frames at black or at a saturated colour nothing, nor such
// parts of a frame (letterbox bars, noise clipped away at black), which the old reading of a low
// quantile over every block took for still picture. (Two frames of a still picture, each with its
// own noise, are a frame held with fresh grain on it: they measure the noise.)
TEST(noise_estimate, only_informative_pairs_and_blocks_count)
{
    const double sigma[3] = {120, 80, 80};
    const std::int32_t w = 128, h = 96;
    const frames f = make_frames(w, h, 2, sigma, 0.0, 0, 31);
    auto with = [&](std::vector<PIXEL_YC> image, std::int32_t rows, PIXEL_YC value, double noise, unsigned seed) {
        // The top and bottom `rows` set to `value`, plus noise clipped at the ends of the range.
        std::mt19937 rng(seed);
        std::normal_distribution<double> n(0.0, noise);
        auto clip = [](double v, double lo, double hi) { return std::int16_t(std::lround(std::fmin(hi, std::fmax(lo, v)))); };
        for (std::int32_t y = 0; y < h; ++y)
            if (y < rows || y >= h - rows)
                for (std::int32_t x = 0; x < w; ++x)
                    image[std::size_t(y) * w + x] = {clip(value.y + n(rng), 0, 4096), clip(value.cb + n(rng), -2048, 2048),
                                                     clip(value.cr + n(rng), -2048, 2048)};
        return image;
    };
    struct pair_case {
        const char* name;
        std::vector<PIXEL_YC> a, b;
        bool informative;
        double luma_sigma; // where informative
    };
    const std::vector<PIXEL_YC> black(std::size_t(w) * h, PIXEL_YC{0, 0, 0});
    const pair_case cases[] = {
        {"a still picture, fresh grain on each frame", f.images[0], f.images[1], true, 120},
        {"a frame repeated", f.images[0], f.images[0], false, 0},
        {"black", black, black, false, 0},
        {"black, then the first frame of a fade", black, f.images[1], false, 0},
        {"white", std::vector<PIXEL_YC>(std::size_t(w) * h, PIXEL_YC{4096, 0, 0}),
         std::vector<PIXEL_YC>(std::size_t(w) * h, PIXEL_YC{4096, 0, 0}), false, 0},
        {"a saturated blue", std::vector<PIXEL_YC>(std::size_t(w) * h, PIXEL_YC{1000, 2048, -300}),
         std::vector<PIXEL_YC>(std::size_t(w) * h, PIXEL_YC{1000, 2048, -300}), false, 0},
        // Bars of a third of the height each: two thirds of the blocks, far beyond the quantile.
        {"letterbox bars", with(f.images[0], 32, {0, 0, 0}, 0, 1), with(f.images[1], 32, {0, 0, 0}, 0, 2), true, 120},
        {"noise clipped at black in the bars", with(f.images[0], 32, {0, 0, 0}, 120, 3),
         with(f.images[1], 32, {0, 0, 0}, 120, 4), true, 120},
    };
    for (const pair_case& c : cases) {
        SCOPED_TRACE(c.name);
        const PIXEL_YC* p[2] = {c.a.data(), c.b.data()};
        const pipeline::noise_estimate e = pipeline::estimate_noise(p, 2, w, h);
        EXPECT_EQ(e.tried, 1);
        EXPECT_EQ(e.pairs, c.informative ? 1 : 0);
        if (c.informative)
            EXPECT_NEAR(e.sigma[0], c.luma_sigma, 0.1 * c.luma_sigma);
        else
            EXPECT_EQ(e.sigma[0], 0.0);
    }
}

// Of the pairs, only the informative ones count: a clip whose first frames are one frame repeated
// (what a conversion to a constant rate makes of a variable-rate start) and every other frame
// repeated measures the noise on the pairs that differ; the one two thirds of the way up decides,
// so neither a cut nor a fade in from black does.
TEST(noise_estimate, the_informative_pairs_two_thirds_of_the_way_up_decide)
{
    const double sigma[3] = {100, 100, 100};
    frames f = make_frames(96, 64, 16, sigma, 0.0, 0, 41);
    for (int n = 1; n < 5; ++n)
        f.images[std::size_t(n)] = f.images[0];
    for (int n = 6; n < 16; n += 2)
        f.images[std::size_t(n)] = f.images[std::size_t(n - 1)];
    const frames other = make_frames(96, 64, 16, sigma, 0.0, 0, 42);
    f.images[13] = other.images[13]; // a cut at 13, back at 14: two pairs of 15
    const pipeline::noise_estimate e = estimate(f);
    EXPECT_EQ(e.tried, 15);
    EXPECT_EQ(e.pairs, 15 - 4 - 4); // 0-1 .. 3-4 and 6-7, 8-9, 10-11, 14-15 repeat a frame
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(e.sigma[j], 100, 8) << "component " << j;

    // A fade: pairs with less noise, fewer than two thirds of them, do not decide.
    std::vector<pipeline::pair_noise> fade;
    for (int k = 0; k < 12; ++k)
        fade.push_back({true, {100.0 * k * k, 50.0, 50.0}}); // the noise growing to 2 * 100^2
    for (int k = 0; k < 12; ++k)
        fade.push_back({true, {20000.0, 50.0, 50.0}});
    fade.push_back({}); // a repeat: not counted
    const pipeline::noise_estimate faded = pipeline::combine_pairs(fade);
    EXPECT_EQ(faded.tried, 25);
    EXPECT_EQ(faded.pairs, 24);
    EXPECT_EQ(faded.sigma[0], 100.0);
    EXPECT_EQ(pipeline::combine_pairs({}).pairs, 0);
}

// A clean clip with a textured object moving fast: no noise to average, so auto takes the lowest
// strength, at which the moving texture (differences in the thousands) gets no weight and is left
// as it is.
TEST(noise_estimate, a_clean_moving_clip_gets_strength_0)
{
    const double none[3] = {0, 0, 0};
    const frames f = make_frames(128, 96, 7, none, 0.6, 5);
    const pipeline::noise_estimate e = estimate(f);
    EXPECT_EQ(e.sigma[0], 0.0);
    EXPECT_EQ(pipeline::strength_for_noise(e), 0);
    const auto p = f.pointers();
    EXPECT_EQ(pipeline::choose_strength(p.data(), 7, 7, f.w, f.h, 6, 0, 31).strength, 0);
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
    // strength brings that to about 29.5: 6 sigma^2 = 29.5 * 2^s.
    const choice_case cases[] = {
        {0, 0},     {2, 0},      {std::sqrt(29.5 * 128 / 6), 7}, {std::sqrt(29.5 * 1024 / 6), 10},
        {30, 8},    {85, 11},    {160, 12},                      {320, 14},
        {20000, 26},
    };
    for (const choice_case& c : cases) {
        pipeline::noise_estimate e;
        e.pairs = 6;
        e.sigma[0] = e.sigma[1] = e.sigma[2] = c.sigma;
        EXPECT_EQ(pipeline::strength_for_noise(e), c.strength) << "sigma " << c.sigma;
    }
    // Halfway between two strengths (on a log scale) the higher one is taken.
    pipeline::noise_estimate below, above;
    below.sigma[0] = std::sqrt(29.5 * std::pow(2.0, 9.49) / 2);
    above.sigma[0] = std::sqrt(29.5 * std::pow(2.0, 9.51) / 2);
    EXPECT_EQ(pipeline::strength_for_noise(below), 9);
    EXPECT_EQ(pipeline::strength_for_noise(above), 10);
}

TEST(noise_estimate, the_decision_says_what_it_chose_and_keeps_to_the_modules_limits)
{
    // Luma sigma 187.0 in the editor's units is 10.0 steps of 8-bit video.
    const double sigma[3] = {187.0, 187.0, 187.0};
    const frames f = make_frames(96, 64, 7, sigma);
    const auto p = f.pointers();
    const pipeline::strength_decision d = pipeline::choose_strength(p.data(), 7, 7, f.w, f.h, 6, 0, 31);
    EXPECT_EQ(d.strength, 13);
    const std::string lead = "strength 13 chosen for noise of about ";
    EXPECT_EQ(d.message.rfind(lead, 0), 0u) << d.message;
    EXPECT_NE(d.message.find(" (luma sigma, 8-bit units), measured on 6 pairs of frames among its 7 frames"),
              std::string::npos)
        << d.message;
    EXPECT_NEAR(std::stod(d.message.substr(lead.size())), 10.0, 0.6);

    EXPECT_EQ(pipeline::choose_strength(p.data(), 7, 7, f.w, f.h, 6, 0, 9).strength, 9);
    EXPECT_EQ(pipeline::choose_strength(p.data(), 7, 7, f.w, f.h, 6, 15, 20).strength, 15);
}

// Where no pair shows any noise (a still image repeated, a clip all black) auto keeps the module's
// default and says why, rather than a strength for noise of 0.
TEST(noise_estimate, no_informative_pair_keeps_the_modules_default_and_says_why)
{
    const double sigma[3] = {150, 150, 150};
    const frames noisy = make_frames(96, 64, 1, sigma);
    frames still{96, 64, std::vector<std::vector<PIXEL_YC>>(7, noisy.images[0])};
    frames black{96, 64, std::vector<std::vector<PIXEL_YC>>(7, std::vector<PIXEL_YC>(96 * 64, PIXEL_YC{0, 0, 0}))};
    for (const frames* f : {&still, &black}) {
        const auto p = f->pointers();
        const pipeline::strength_decision d = pipeline::choose_strength(p.data(), 7, 7, f->w, f->h, 6, 0, 31);
        EXPECT_EQ(d.strength, 6);
        EXPECT_EQ(d.message, "strength 6, the module's default: no noise to measure in the 6 pairs of frames compared "
                             "(among its 7 frames), each two equal frames or differing only where the picture is "
                             "black or saturated");
    }
}

TEST(noise_estimate, a_clip_shorter_than_the_window_gets_the_modules_default)
{
    const double sigma[3] = {300, 300, 300};
    const frames f = make_frames(32, 32, 4, sigma);
    const auto p = f.pointers();
    for (int count : {1, 4}) {
        const pipeline::strength_decision d = pipeline::choose_strength(p.data(), count, 7, f.w, f.h, 6, 0, 31);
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
        const pipeline::noise_estimate whole = estimate(f);
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h << ", " << threads << " threads");
            const pipeline::frame_rows rows = [&f](int k, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch) {
                const std::size_t pixels = std::size_t(y1 - y0) * std::size_t(f.w);
                std::memcpy(scratch, f.images[std::size_t(k)].data() + std::size_t(y0) * std::size_t(f.w),
                            pixels * sizeof(PIXEL_YC));
                // The spare rows hold rubbish the estimate must not read.
                std::memset(static_cast<void*>(scratch + pixels), 0x7f,
                            std::size_t(pipeline::frame_rows_spare) * std::size_t(f.w) * sizeof(PIXEL_YC));
                return static_cast<const PIXEL_YC*>(scratch);
            };
            const pipeline::noise_estimate banded = estimate_on(rows, 7, f.w, f.h, threads);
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
        const pipeline::frame_rows rows = [&f](int k, std::int32_t y0, std::int32_t, PIXEL_YC*) -> const PIXEL_YC* {
            if (k == 5 && y0 >= 128)
                throw std::runtime_error("frame 5 cannot be converted");
            return f.images[std::size_t(k)].data() + std::size_t(y0) * std::size_t(f.w);
        };
        EXPECT_THROW(estimate_on(rows, 7, f.w, f.h, threads), std::runtime_error) << threads << " threads";
    }
}

// The vector code sums the same integers as the plain code, and counts the same samples at the ends
// of the range: over samples anywhere in 16 bits (differences up to 65535 either way, squares up to
// 2^32), with blocks on either side of a quarter of a component's samples at an end (64 of a 16 x 16
// block), at widths that are and are not whole blocks.
TEST(noise_estimate, the_vector_code_sums_exactly_what_the_plain_code_does)
{
    if (!pipeline::estimate_has_vector_code())
        GTEST_SKIP() << "no vector code on this processor";
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> luma(1, 4095), chroma(-2047, 2047), beyond(0, 28672), ends(56, 72),
        coin(0, 1);
    for (const auto& [w, h] : {std::pair{16, 16}, {48, 40}, {33, 70}, {640, 32}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        frames f{w, h, {}};
        const std::size_t pixels = std::size_t(w) * std::size_t(h);
        for (int n = 0; n < 5; ++n) {
            std::vector<PIXEL_YC> image(pixels);
            for (auto& p : image)
                p = {std::int16_t(luma(rng)), std::int16_t(chroma(rng)), std::int16_t(chroma(rng))};
            // In each component a share of the samples near a quarter beyond an end, either end, as
            // far as -32768 and 32767.
            for (int j = 0; j < 3; ++j) {
                const std::size_t count = pixels * std::size_t(ends(rng)) / 256;
                for (std::size_t i = 0; i < count; ++i) {
                    PIXEL_YC& p = image[std::uniform_int_distribution<std::size_t>(0, pixels - 1)(rng)];
                    std::int16_t& v = j == 0 ? p.y : j == 1 ? p.cb : p.cr;
                    const int low = j == 0 ? 0 : -2048, high = j == 0 ? 4096 : 2048;
                    v = std::int16_t(coin(rng) ? std::max(-32768, low - beyond(rng)) : std::min(32767, high + beyond(rng)));
                }
            }
            f.images.push_back(std::move(image));
        }
        const auto p = f.pointers();
        const pipeline::frame_rows rows = [&p, w](int k, std::int32_t y0, std::int32_t, PIXEL_YC*) {
            return p[std::size_t(k)] + std::size_t(y0) * std::size_t(w);
        };
        const pipeline::noise_estimate vector = estimate_on(rows, 5, w, h, 2, true);
        const pipeline::noise_estimate plain = estimate_on(rows, 5, w, h, 2, false);
        EXPECT_EQ(vector.pairs, plain.pairs);
        for (int j = 0; j < 3; ++j) {
            EXPECT_GT(plain.sigma[j], 1000.0) << "component " << j; // the samples are far apart
            EXPECT_EQ(vector.sigma[j], plain.sigma[j]) << "component " << j;
        }
    }
}

} // namespace
} // namespace kelvo::cli
