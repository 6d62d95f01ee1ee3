// kelvo's pipeline parts: the window of frames that streams a clip through the plug-in.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/pipeline/frame_window.h"

namespace kelvo::cli {
namespace {

// Frames whose first pixel holds their number; counts what it was asked to read.
struct numbered_samples : streams::frame_samples {
    std::vector<PIXEL_YC> pixels;
};

// Rows copied as they are.
class copying_codec : public streams::row_codec {
public:
    std::int32_t band_rows() const override { return 1; }
    void to_yc_rows(const streams::frame_samples& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                    std::ptrdiff_t pitch) const override
    {
        const auto& pixels = static_cast<const numbered_samples&>(in).pixels;
        for (std::int32_t y = y0; y < y1; ++y)
            std::copy_n(pixels.data() + y * 3, 3, out + (y - y0) * pitch);
    }
    void prepare_back(const streams::frame_samples&, std::unique_ptr<streams::frame_samples>&) const override {}
    void from_yc_rows(const PIXEL_YC*, std::ptrdiff_t, const streams::frame_samples&, streams::frame_samples&,
                      std::int32_t, std::int32_t) const override
    {
    }
};

class numbered_reader : public streams::frame_reader {
public:
    numbered_reader(std::int32_t frames, std::int32_t fault_at = -1) : frames_(frames), fault_at_(fault_at) {}

    streams::frame_size size() const override { return {3, 2}; }
    std::size_t frame_bytes() const override { return size().pixels() * sizeof(PIXEL_YC); }
    std::string stream_header() const override { return {}; }
    const streams::row_codec& codec() const override { return codec_; }
    std::int64_t frames_read() const override { return read_; }
    std::optional<std::int64_t> frame_count() const override { return std::nullopt; }
    void check_input() override {}

    bool read(std::unique_ptr<streams::frame_samples>& into) override
    {
        if (read_ == fault_at_)
            throw streams::input_error("frame " + std::to_string(read_) + " is damaged");
        if (read_ == frames_)
            return false;
        auto samples = std::make_unique<numbered_samples>();
        samples->pixels.assign(size().pixels(), PIXEL_YC{static_cast<std::int16_t>(read_), 1, 2});
        into = std::move(samples);
        ++read_;
        return true;
    }

private:
    std::int32_t frames_, fault_at_;
    std::int32_t read_ = 0;
    copying_codec codec_;
};

// The window reads in order, holds what it is not told to drop, learns the end when it meets it,
// and skips frames without holding them.
TEST(kelvo_window, reads_in_order_drops_on_request_and_skips_to_a_frame)
{
    for (const auto kind : {pipeline::frame_window::layout::guarded, pipeline::frame_window::layout::staggered}) {
        numbered_reader reader(6);
        pipeline::frame_window window(reader, kind);
        ASSERT_TRUE(window.skip_to(2));
        EXPECT_EQ(window.held(), 0u);
        for (std::int32_t n = 2; n < 6; ++n)
            ASSERT_TRUE(window.read_next());
        EXPECT_FALSE(window.ended());
        EXPECT_FALSE(window.read_next());
        EXPECT_TRUE(window.ended());
        EXPECT_EQ(window.next(), 6);
        EXPECT_EQ(window.at(2).data()[0].y, 2);
        EXPECT_EQ(window.at(5).data()[0].y, 5);
        window.drop_before(4);
        EXPECT_EQ(window.held(), 2u);
        EXPECT_FALSE(window.skip_to(9)) << "the input ends first";
    }
}

#if GTEST_HAS_DEATH_TEST
// A frame outside the window, before it or dropped or not yet read, is kelvo's own fault: the
// assertion ends the program, in the release build too, rather than read another frame's memory.
TEST(kelvo_window, a_frame_outside_the_window_ends_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    numbered_reader reader(6);
    pipeline::frame_window window(reader, pipeline::frame_window::layout::samples);
    EXPECT_DEATH(window.at(0), "in the window") << "nothing read yet";
    for (std::int32_t n = 0; n < 4; ++n)
        ASSERT_TRUE(window.read_next());
    window.drop_before(2);
    EXPECT_EQ(window.at(2).number, 2);
    EXPECT_EQ(window.at(3).number, 3);
    EXPECT_DEATH(window.at(1), "in the window") << "dropped";
    EXPECT_DEATH(window.at(4), "in the window") << "not read yet";
}
#endif

TEST(kelvo_window, a_fault_in_the_input_comes_out_of_the_read)
{
    numbered_reader reader(10, 3);
    pipeline::frame_window window(reader, pipeline::frame_window::layout::guarded);
    ASSERT_TRUE(window.skip_to(3));
    try {
        window.read_next();
        ADD_FAILURE() << "frame 3 is damaged";
    } catch (const streams::input_error& e) {
        EXPECT_STREQ(e.what(), "frame 3 is damaged");
    }
}

// Staggered frames start at offsets modulo the page size that differ for a whole window.
TEST(kelvo_window, staggered_buffers_start_at_different_page_offsets)
{
    std::set<std::uintptr_t> offsets;
    numbered_reader reader(15);
    pipeline::frame_window window(reader, pipeline::frame_window::layout::staggered);
    while (window.read_next())
        offsets.insert(reinterpret_cast<std::uintptr_t>(window.at(window.next() - 1).data()) % 4096);
    EXPECT_EQ(offsets.size(), 15u);
}

} // namespace
} // namespace kelvo::cli
