// A host whose answers range over everything the plug-in sees, driving a real module: after every
// call the result is TRUE, nothing outside the destination's w x h area changed, and where the frame
// was filtered it equals the plain kernel's result.
//
// KELVO_SWEEP_VALUES=picture keeps pixel values in the editor's ordinary ranges, for emulators whose
// 3DNow! conversion rounds differently from the processor on larger sums.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/module_paths.h"
#include "standin/host_standin.h"
#include "standin/module_loader.h"
#include "testing/builds.h"
#include "testing/reference_frame.h"

namespace kelvo {
namespace {

struct module_case {
    std::string build;
    const char* path;
    testing::plain_kernel reference;
    std::size_t recip_entries;
};

// Every module of the list of builds, with its rounding's plain kernel and its table's size.
std::vector<module_case> modules()
{
    std::vector<module_case> all;
    for (std::size_t i = 0; i < std::size(builds::all); ++i) {
        const testing::isa_traits& t = testing::traits_of(builds::all[i]);
        // Name and path are paired by index alone, so module_paths must keep the order of
        // builds::all; a mismatch would test a module against another build's kernel.
        all.push_back({std::string(builds::all[i].name), testing::module_paths[i], t.reference, t.recip_entries});
    }
    return all;
}

// GoogleTest finds this by argument-dependent lookup and shows the path as the parameter's value.
void PrintTo(const module_case& m, std::ostream* os)
{
    *os << m.path;
}

constexpr PIXEL_YC sentinel = {-0x2222, 0x3333, -0x4444};

testing::value_spread sweep_values()
{
    const char* v = std::getenv("KELVO_SWEEP_VALUES");
    // Unset, or anything other than exactly "picture", selects the full spread.
    return v != nullptr && std::strcmp(v, "picture") == 0 ? testing::picture_values : testing::full_values;
}

class faulty_host : public ::testing::TestWithParam<module_case> {
protected:
    void SetUp() override
    {
        module_ = std::make_unique<standin::plugin_module>(GetParam().path);
        table_ = module_->filter_table();
        // The reference kernel reads this table, so it is built at the size that belongs to the
        // module's build.
        recip_.resize(GetParam().recip_entries);
        build_recip_table(recip_.data(), recip_.size());
    }

    // As the editor does before it lets go of a module.
    void TearDown() override
    {
        FILTER filter{};
        // Runs while module_ is still loaded, since members are destroyed only after TearDown;
        // table_ would dangle otherwise.
        if (accepted_)
            table_->func_exit(&filter);
    }

    // One call for frame n of `clip` with the given answers; checks everything the host can see.
    void check_call(const testing::test_clip& clip, standin::host_standin& host, std::int32_t n, std::int32_t max_w,
                    std::int32_t strength, std::int32_t range)
    {
        host.set_tracks(strength, range);
        host.prepare_frame(n, max_w, sentinel, clip.frame(n));
        // Taken after prepare_frame and before the call, so any later difference is the module's
        // doing.
        const std::vector<PIXEL_YC> before(host.destination(), host.destination() + host.destination_pixels());
        host.calls.clear();
        // A fatal assertion only returns from this function, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(host.call_proc(table_->func_proc), HOST_TRUE);
        ++calls_;

        bool images = true;
        // The window is n - range to n + range: frame 4 with range 3 needs frames 1 to 7. Ranges
        // outside 0 to 7 skip the loop and leave images true, but filtered rejects them below.
        for (int i = 0; range >= 0 && range <= 7 && i <= 2 * range; ++i)
            images = images && !host.answers.no_image.count(n + i - range);
        // A frame listed in not_saved answers 0 whatever the general answer is.
        const std::int32_t saved = host.answers.not_saved.count(n) ? 0 : host.answers.saved;
        // Any nonzero answer counts as yes, negative ones included.
        const bool asked = host.answers.is_editing != 0 || saved != 0;
        // Strength has no part in this: even -1 or 40 expects a filtered frame, with the reference
        // given the value as unsigned.
        const bool filtered = accepted_ && asked && range >= 1 && range <= 7 && images;
        const std::vector<PIXEL_YC> after(host.destination(), host.destination() + host.destination_pixels());
        if (!filtered) {
            ASSERT_EQ(after, before) << "frame left alone: strength " << strength << " range " << range;
            return;
        }
        const auto expected = testing::reference_frame(GetParam().reference, clip, n, range,
                                                       static_cast<std::uint32_t>(strength), max_w, before,
                                                       recip_.data());
        ASSERT_EQ(after, expected) << clip.width() << "x" << clip.height() << " max_w " << max_w
                                   << " strength " << strength << " range " << range << " frame " << n;
    }

    void init(standin::host_standin& host) { accepted_ = host.call_init(table_->func_init) != 0; }

    std::unique_ptr<standin::plugin_module> module_;
    // Borrowed from module_, so valid only while that lives.
    FILTER_DLL* table_ = nullptr;
    std::vector<recip_pair> recip_;
    bool accepted_ = false;
    long calls_ = 0;
};

TEST_P(faulty_host, every_track_value_on_both_tracks)
{
    testing::test_clip clip(7, 3, 6, 21, sweep_values(), 300);
    standin::host_standin host(7, 3, clip.frames(), [&](std::int32_t n) { return clip.frame(n); });
    init(host);
    host.answers.is_editing = 1;
    // Both tracks run past their ends, 42 values each and 1764 calls in all. The + 2 keeps the
    // frame number from going negative: -1 and -1 give frame 0.
    for (std::int32_t strength = -1; strength <= 40; ++strength)
        for (std::int32_t range = -1; range <= 40; ++range)
            ASSERT_NO_FATAL_FAILURE(check_call(clip, host, (strength + range + 2) % 6, 9, strength, range));
    std::printf("%ld calls\n", calls_);
}

TEST_P(faulty_host, skip_answers_and_missing_images)
{
    testing::test_clip clip(5, 4, 9, 22, sweep_values(), 200);
    standin::host_standin host(5, 4, clip.frames(), [&](std::int32_t n) { return clip.frame(n); });
    init(host);
    const std::int32_t answers[] = {0, 1, -1, 2, INT32_MIN, 0x40000000};
    for (std::int32_t editing : answers)
        for (std::int32_t saved : answers)
            for (std::int32_t n : {0, 4, 8}) {
                host.answers.is_editing = editing;
                host.answers.saved = saved;
                ASSERT_NO_FATAL_FAILURE(check_call(clip, host, n, 5, 6, 3));
            }
    // Forces the module to be asked, so a frame left alone below is down to the missing image.
    host.answers.is_editing = 1;
    for (int range = 1; range <= 7; ++range)
        for (int missing = -range; missing <= range; ++missing) {
            // Replaces the set, so exactly one image of the window is missing. At range 7 it runs
            // from frame -3 to 11, beyond both ends of the clip.
            host.answers.no_image = {4 + missing};
            ASSERT_NO_FATAL_FAILURE(check_call(clip, host, 4, 6, 6, range));
        }
    std::printf("%ld calls\n", calls_);
}

TEST_P(faulty_host, frame_shapes_and_pitches)
{
    struct shape {
        std::int32_t w, h;
    };
    const shape shapes[] = {{1, 1}, {1, 17}, {17, 1}, {2, 2}, {33, 7}, {641, 3}, {720, 480}, {4096, 2304}};
    for (const shape& s : shapes) {
        // Only 4096x2304 passes this limit; it gets fewer frames, one pitch and one range to keep
        // the run short.
        const bool large = s.w * s.h > 1'000'000;
        testing::test_clip clip(s.w, s.h, large ? 3 : 5, 23 + s.w, sweep_values(), 100);
        standin::host_standin host(s.w, s.h, clip.frames(), [&](std::int32_t n) { return clip.frame(n); });
        // The module stays loaded across shapes, but each new host needs its own init, which
        // overwrites accepted_.
        init(host);
        host.answers.is_editing = 1;
        const std::vector<std::int32_t> pitches =
            large ? std::vector<std::int32_t>{s.w} : std::vector<std::int32_t>{s.w, s.w + 1, s.w + 3000};
        // The middle frame is 2 of 5, so ranges 3 and 7 overrun the clip at both ends, while the
        // large clip's frame 1 of 3 with range 1 just fits.
        for (std::int32_t max_w : pitches)
            for (std::int32_t range : large ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{1, 3, 7})
                for (std::int32_t strength : {0, 6, 31})
                    ASSERT_NO_FATAL_FAILURE(check_call(clip, host, clip.frames() / 2, max_w, strength, range));
    }
    std::printf("%ld calls\n", calls_);
}

INSTANTIATE_TEST_SUITE_P(modules, faulty_host, ::testing::ValuesIn(modules()),
                         [](const auto& info) { return info.param.build; });

} // namespace
} // namespace kelvo
