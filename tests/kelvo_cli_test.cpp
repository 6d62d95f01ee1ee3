// kelvo's command line: its options, the destination pitch and the progress line; and the guard
// pages of the buffers that hold frames.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/cli/options.h"
#include "kelvo/cli/progress.h"
#include "standin/guarded_buffer.h"

namespace kelvo::cli {
namespace {

// Every option in both spellings: --name VALUE and --name=VALUE.
TEST(kelvo_options, every_option_lands_in_its_field)
{
    const std::vector<std::string> spaced = {"--plugin", "m.so", "--strength", "7", "--range", "2", "--format", "yc48",
                                             "--size", "320x240", "--max-width", "352", "--editing", "--not-saved",
                                             "3,1,3", "--rounding", "up", "--trace", "t.txt", "in.yc48", "out.yc48"};
    const std::vector<std::string> joined = {"--plugin=m.so", "--strength=7", "--range=2", "--format=yc48",
                                             "--size=320x240", "--max-width=352", "--editing", "--not-saved=3,1,3",
                                             "--rounding=up", "--trace=t.txt", "in.yc48", "out.yc48"};
    for (const auto& args : {spaced, joined}) {
        SCOPED_TRACE(args[0]);
        const options o = parse_arguments(args);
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
        EXPECT_EQ(o.rounding, pipeline::rounding_mode::up);
        EXPECT_EQ(o.trace, "t.txt");
        EXPECT_FALSE(o.info);
        EXPECT_EQ(o.input, "in.yc48");
        EXPECT_EQ(o.output, "out.yc48");
    }
    // Only the first '=' splits: the rest is the value.
    EXPECT_EQ(parse_arguments({"--plugin=a=b.so", "in.y4m", "out.y4m"}).plugin, "a=b.so");
}

TEST(kelvo_options, defaults_stand_and_dashes_name_files)
{
    // "-" is standard input or output; after "--" a name may start with a dash.
    const options o = parse_arguments({"-", "--", "-out"});
    EXPECT_EQ(o.input, "-");
    EXPECT_EQ(o.output, "-out");
    EXPECT_FALSE(o.plugin || o.strength || o.range || o.format || o.max_width || o.trace);
    EXPECT_TRUE(o.auto_strength);
    EXPECT_FALSE(o.editing);
    EXPECT_TRUE(o.not_saved.empty());
    EXPECT_EQ(o.rounding, pipeline::rounding_mode::nearest);
    // Neither --info, --help, -h nor --version needs files.
    EXPECT_TRUE(parse_arguments({"--info"}).info);
    EXPECT_TRUE(parse_arguments({"--help"}).help);
    EXPECT_TRUE(parse_arguments({"-h"}).help);
    EXPECT_TRUE(parse_arguments({"--version"}).version);
    EXPECT_FALSE(parse_arguments({"--version"}).help);
}

struct refusal_case {
    std::vector<std::string> args;
    const char* says;
};

TEST(kelvo_options, bad_spellings_are_refused_by_name)
{
    const refusal_case cases[] = {
        {{"--quiet=yes", "a", "b"}, "--quiet takes no value"},
        {{"--help=1"}, "--help takes no value"},
        {{"--strength=", "a", "b"}, "--strength needs a value"},
        {{"--trace", "", "a", "b"}, "--trace needs a value"},
        {{"--colour=red", "a", "b"}, "unknown option --colour"},
        {{"-x", "a", "b"}, "unknown option -x"},
        {{"-h=1"}, "unknown option -h=1"},
        {{"--range=2", "--range", "3", "a", "b"}, "--range given twice"},
        {{"-h", "--help"}, "--help given twice"},
        {{"--strength=6x", "a", "b"}, "--strength must be auto, default or a whole number from 0 to 31, not '6x'"},
        // A Y4M stream says its own size: --size alone is an old habit, named with its cure.
        {{"--size", "2x2", "a", "b"}, "--size is for raw input: give --format yc48 with it"},
        {{"--format=y4m", "--size=2x2", "a", "b"}, "--size is for raw input"},
        // An unset variable in a script: "" names no file.
        {{"", "b"}, "INPUT is an empty name (\"-\" reads standard input)"},
        {{"a", ""}, "OUTPUT is an empty name (\"-\" writes standard output)"},
    };
    for (const refusal_case& c : cases) {
        try {
            parse_arguments(c.args);
            ADD_FAILURE() << c.args[0] << ": accepted";
        } catch (const streams::usage_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// --help: what filtering needs first, what only a test of a module needs under a heading of its own.
TEST(kelvo_options, help_lists_the_options_for_testing_a_module_apart)
{
    const std::string help = help_text();
    const std::size_t filtering = help.find("\nFiltering:\n");
    const std::size_t testing = help.find("\nFor testing a module");
    ASSERT_NE(filtering, std::string::npos) << help;
    ASSERT_NE(testing, std::string::npos) << help;
    ASSERT_LT(filtering, testing);
    // Where "  NAME" begins a line and ends at a blank or the line's end.
    const auto listed_at = [&help](const std::string& name) {
        for (std::size_t at = help.find("\n  " + name); at != std::string::npos; at = help.find("\n  " + name, at + 1)) {
            const char after = help[at + 3 + name.size()];
            if (after == ' ' || after == '\n')
                return at;
        }
        return std::string::npos;
    };
    for (const char* name : {"--plugin MODULE", "--strength S", "--range N", "--format FORMAT", "--size WxH",
                             "--quiet", "--threads N", "--frames FIRST:COUNT", "--info", "-h, --help", "--version"}) {
        const std::size_t at = listed_at(name);
        EXPECT_TRUE(at > filtering && at < testing) << name << " in:\n" << help;
    }
    for (const char* name : {"--max-width N", "--editing", "--not-saved LIST", "--rounding MODE", "--whole-frames",
                             "--band-height N", "--trace FILE"}) {
        const std::size_t at = listed_at(name);
        EXPECT_TRUE(at != std::string::npos && at > testing) << name << " in:\n" << help;
    }
    // Every option of the table is listed, and no line is wider than a terminal of 100 columns.
    for (const option_spec& spec : option_table())
        EXPECT_NE(help.find(spec.name), std::string::npos) << spec.name;
    std::size_t start = 0;
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
}

struct progress_case {
    std::int64_t done;
    std::optional<std::int64_t> total;
    double seconds;
    std::size_t columns;
    const char* line;
    progress_line::state how = progress_line::state::running;
};

// Narrower than the terminal, so that it is rewritten in place: the least needed parts go first.
TEST(kelvo_progress, the_line_fits_the_terminal_dropping_parts_from_the_end)
{
    const progress_case cases[] = {
        {40, 100, 3.2, 80, "frame 40 of 100, 12.5 fps, 0:05 left"},
        {40, 100, 3.2, 37, "frame 40 of 100, 12.5 fps, 0:05 left"},
        {40, 100, 3.2, 36, "frame 40 of 100, 12.5 fps"},
        {40, 100, 3.2, 26, "frame 40 of 100, 12.5 fps"},
        {40, 100, 3.2, 25, "frame 40 of 100"},
        {40, 100, 3.2, 10, "frame 40 "},
        {40, {}, 3.2, 40, "frame 40, 12.5 fps"},
        {12345, 99999, 0.5, 40, "frame 12345 of 99999, 24690.0 fps"},
        {1, 2, 0.0, 1, ""},
        {1, 2, 0.0, 0, ""},
        // A run done says what it took, with or without a total; one stopped short, where it stood.
        {100, 100, 8.0, 80, "frame 100 of 100, 12.5 fps, 0:08 in all", progress_line::state::done},
        {100, {}, 3725.0, 80, "frame 100, 0.0 fps, 1:02:05 in all", progress_line::state::done},
        {100, 100, 8.0, 38, "frame 100 of 100, 12.5 fps", progress_line::state::done},
        {40, 100, 3.2, 80, "frame 40 of 100, 12.5 fps", progress_line::state::stopped},
    };
    for (const progress_case& c : cases)
        EXPECT_EQ(progress_line::text(c.done, c.total, c.seconds, c.columns, c.how), c.line) << c.columns;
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
        EXPECT_THROW(strength_of(bad), streams::usage_error) << bad;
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
        const streams::frame_size size{c.width, 1};
        if (c.expected == 0)
            EXPECT_THROW(destination_pitch(o, size), streams::usage_error) << c.width;
        else
            EXPECT_EQ(destination_pitch(o, size), c.expected) << c.width;
    }
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// Window and destination buffers end at an inaccessible page, `slack` bytes before it, whatever
// their size: frame-sized ones are placed on large pages, and the placing must not move the guard.
TEST(kelvo_memory, buffers_end_at_their_guard_page_whatever_their_size)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::size_t bytes : {std::size_t{6}, std::size_t{4096}, std::size_t{1} << 20, std::size_t{1920 * 1080 * 6}}) {
        for (const std::size_t slack : {std::size_t{0}, std::size_t{17 * 64}}) {
            SCOPED_TRACE(::testing::Message() << bytes << " bytes, slack " << slack);
            standin::guarded_buffer b(bytes, slack);
            auto* p = static_cast<unsigned char*>(b.data());
            std::memset(p, 0xa5, bytes); // all of it is there
            EXPECT_EQ(p[bytes - 1], 0xa5);
            // The slack is accessible; the first byte past it is not.
            if (slack > 0)
                p[bytes + slack - 1] = 1;
            EXPECT_DEATH(p[bytes + slack] = 1, "");
        }
    }
}
#endif

} // namespace
} // namespace kelvo::cli
