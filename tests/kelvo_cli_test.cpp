// kelvo's parts: the command line, the destination pitch, the caption converter and the window of
// frames that streams a clip through the plug-in.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/kelvo/code_page.h"
#include "tools/kelvo/frame_window.h"
#include "tools/kelvo/options.h"

namespace kelvo::cli {
namespace {

TEST(kelvo_options, every_option_lands_in_its_field)
{
    const options o = parse_arguments({"--plugin", "m.so", "--strength", "7", "--range", "2", "--format", "yc48",
                                       "--size", "320x240", "--max-width", "352", "--editing", "--not-saved",
                                       "3,1,3", "--rounding", "up", "--trace", "t.txt", "in.yc48", "out.yc48"});
    EXPECT_EQ(o.plugin, "m.so");
    EXPECT_EQ(o.strength, 7);
    EXPECT_EQ(o.range, 2);
    EXPECT_EQ(o.format, "yc48");
    ASSERT_TRUE(o.size);
    EXPECT_EQ(o.size->width, 320);
    EXPECT_EQ(o.size->height, 240);
    EXPECT_EQ(o.max_width, 352);
    EXPECT_TRUE(o.editing);
    EXPECT_EQ(o.not_saved, (std::set<std::int32_t>{1, 3}));
    EXPECT_EQ(o.rounding, rounding_mode::up);
    EXPECT_EQ(o.trace, "t.txt");
    EXPECT_FALSE(o.info);
    EXPECT_EQ(o.input, "in.yc48");
    EXPECT_EQ(o.output, "out.yc48");
}

TEST(kelvo_options, defaults_stand_and_dashes_name_files)
{
    // "-" is standard input or output; after "--" a name may start with a dash.
    const options o = parse_arguments({"--size", "2x2", "-", "--", "-out"});
    EXPECT_EQ(o.input, "-");
    EXPECT_EQ(o.output, "-out");
    EXPECT_FALSE(o.plugin || o.strength || o.range || o.format || o.max_width || o.trace);
    EXPECT_TRUE(o.auto_strength);
    EXPECT_FALSE(o.editing);
    EXPECT_TRUE(o.not_saved.empty());
    EXPECT_EQ(o.rounding, rounding_mode::nearest);
    // Neither --info nor --help needs files.
    EXPECT_TRUE(parse_arguments({"--info"}).info);
    EXPECT_TRUE(parse_arguments({"--help"}).help);
}

// --strength takes auto (the default), default (the module's) or a number, and nothing else.
TEST(kelvo_options, strength_is_auto_default_or_a_number)
{
    const auto strength_of = [](const char* value) { return parse_arguments({"--strength", value, "in.y4m", "out.y4m"}); };
    EXPECT_TRUE(strength_of("auto").auto_strength);
    EXPECT_FALSE(strength_of("auto").strength);
    EXPECT_FALSE(strength_of("default").auto_strength);
    EXPECT_FALSE(strength_of("default").strength);
    EXPECT_FALSE(strength_of("0").auto_strength);
    EXPECT_EQ(strength_of("0").strength, 0);
    for (const char* bad : {"Auto", "", "defaults", "7.5"})
        EXPECT_THROW(strength_of(bad), usage_error) << bad;
}

struct pitch_case {
    std::int32_t width;
    std::optional<std::int32_t> max_width;
    std::int32_t expected; // 0: a usage error
};

TEST(kelvo_options, destination_pitch_rounds_up_to_32_and_refuses_what_does_not_fit)
{
    const pitch_case cases[] = {
        {1, {}, 32},   {32, {}, 32}, {33, {}, 64}, {1920, {}, 1920}, {5, 5, 5}, {5, 6, 6}, {5, 4, 0},
        // The row gap in bytes must fit the host's 32-bit field.
        {1, std::numeric_limits<std::int32_t>::max(), 0},
        {std::numeric_limits<std::int32_t>::max() - 10, {}, 0},
    };
    for (const pitch_case& c : cases) {
        options o;
        o.max_width = c.max_width;
        const frame_size size{c.width, 1};
        if (c.expected == 0)
            EXPECT_THROW(destination_pitch(o, size), usage_error) << c.width;
        else
            EXPECT_EQ(destination_pitch(o, size), c.expected) << c.width;
    }
}

TEST(kelvo_code_page, captions_convert_and_unknown_bytes_show_as_escapes)
{
    const struct {
        const char* cp932;
        const char* utf8;
    } cases[] = {
        {"\x8B\xAD\x93\x78", "\xE5\xBC\xB7\xE5\xBA\xA6"}, // 強度
        {"\x94\xCD\x88\xCD", "\xE7\xAF\x84\xE5\x9B\xB2"}, // 範囲
        {"Mirevale  SSE for AviUtl", "Mirevale  SSE for AviUtl"},
        {"\xB6\xDF", "\xEF\xBD\xB6\xEF\xBE\x9F"},          // half-width katakana
        {"a\x82\xA0z", "a\\x82\\xA0z"},                  // a double-byte character not in the table
        {"end\x8B", "end\\x8B"},                         // a lead byte without its trail byte
        {"tab\tback\\slash", "tab\\x09back\\x5Cslash"},  // escapes stay unambiguous
        {"\x80\xFD", "\\x80\\xFD"},                      // bytes no character starts with
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cp932_to_utf8(c.cp932), c.utf8) << c.cp932;
}

// Frames whose first pixel holds their number; counts what it was asked to read.
class numbered_reader : public frame_reader {
public:
    numbered_reader(std::int32_t frames, std::int32_t fault_at = -1) : frames_(frames), fault_at_(fault_at) {}

    frame_size size() const override { return {3, 2}; }
    std::int64_t frames_read() const override { return read_; }

    bool read(PIXEL_YC* pixels, std::unique_ptr<frame_extra>&) override
    {
        if (read_ == fault_at_)
            throw input_error("frame " + std::to_string(read_) + " is damaged");
        if (read_ == frames_)
            return false;
        std::fill(pixels, pixels + size().pixels(), PIXEL_YC{static_cast<std::int16_t>(read_), 1, 2});
        ++read_;
        return true;
    }

private:
    std::int32_t frames_, fault_at_;
    std::int32_t read_ = 0;
};

struct window_case {
    std::int32_t frames;
    std::int32_t range;
};

// What the plug-in does with the window for frame n: it asks for n - r .. n + r, which the editor
// (here the stand-in) brings to 0 from below.
TEST(kelvo_window, reads_only_as_far_as_asked_holds_2r_plus_1_and_answers_past_the_end_with_the_last)
{
    for (const window_case c : {window_case{1, 1}, window_case{5, 3}, window_case{20, 2}, window_case{9, 7}}) {
        SCOPED_TRACE("frames " + std::to_string(c.frames) + ", range " + std::to_string(c.range));
        numbered_reader reader(c.frames);
        frame_window window(reader, c.range);
        std::int32_t n = 0;
        for (; window.fill_to(n); ++n) {
            window.begin_frame(n);
            EXPECT_EQ(window.at(n).data()[0].y, n);
            for (std::int32_t k = n - c.range; k <= n + c.range; ++k) {
                const PIXEL_YC* p = window.serve(std::max(k, 0));
                EXPECT_EQ(p[0].y, std::clamp(k, 0, c.frames - 1)) << "frame " << n << " asks for " << k;
            }
            window.check();
            EXPECT_EQ(reader.frames_read(), std::min(n + c.range + 1, c.frames)) << "frame " << n;
            EXPECT_LE(window.held(), static_cast<std::size_t>(2 * c.range + 1)) << "frame " << n;
        }
        EXPECT_EQ(n, c.frames);
        EXPECT_TRUE(window.input_ended());
    }
}

TEST(kelvo_window, a_fault_met_while_the_plugin_asks_is_kept_for_after_the_call)
{
    numbered_reader reader(10, 5);
    frame_window window(reader, 2);
    for (std::int32_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(window.fill_to(n));
        window.begin_frame(n);
        for (std::int32_t k = std::max(n - 2, 0); k <= n + 2; ++k)
            window.serve(k);
        window.check();
    }
    ASSERT_TRUE(window.fill_to(3));
    window.begin_frame(3);
    const PIXEL_YC* answered = window.serve(5); // the read fails inside the plug-in's call
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered[0].y, 4) << "a held frame is answered";
    try {
        window.check();
        ADD_FAILURE() << "the fault must come out after the call";
    } catch (const input_error& e) {
        EXPECT_STREQ(e.what(), "frame 5 is damaged");
    }
}

TEST(kelvo_window, a_frame_asked_for_after_it_left_the_window_is_a_fault)
{
    numbered_reader reader(10);
    frame_window window(reader, 1);
    ASSERT_TRUE(window.fill_to(5));
    window.begin_frame(5);
    EXPECT_EQ(window.held(), 2u); // frames 4 and 5; 6 is read when asked for
    EXPECT_NE(window.serve(2), nullptr);
    EXPECT_THROW(window.check(), std::runtime_error);
}

} // namespace
} // namespace kelvo::cli
