// kelvo end to end: clips written to files, kelvo run as a child process on the real modules, its
// output compared with the plain kernel over the same clip, its trace with the host protocol.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plain_reference.h"
#include "engine/recip_table.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "standin/module_loader.h"
#include "testing/test_clip.h"
#include "tests/process_runner.h"
#include "tests/test_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using pipeline::rounding_mode;

// Every program started under Wine costs time: there the first few cases of each table run.
template <class T, std::size_t N>
std::vector<T> cases_for_this_platform(const T (&table)[N], std::size_t under_wine)
{
#if defined(_WIN32)
    // The min keeps the end pointer inside the table when it has fewer entries than the limit.
    // Since the first entries are the ones that run here, a table's order decides what Windows
    // covers: usage_cases with a limit of 2 runs its first two rows.
    return std::vector<T>(table, table + std::min(N, under_wine));
#else
    (void)under_wine;
    // The limit has no effect on this branch, and the cast to void above just marks the parameter
    // as used.
    return std::vector<T>(table, table + N);
#endif
}

// Pixels are held row by row with no padding, so each frame made here has w * h entries and pixel
// (x, y) is at y * w + x. plain_result hands these buffers straight to the kernels, and write_clip
// writes them out as they lie.
struct clip {
    std::int32_t w = 0, h = 0;
    std::vector<std::vector<PIXEL_YC>> frames;
};

// Builds an input clip from a fixed seed, so a failing case can be run again on the same call.
clip make_clip(std::int32_t w, std::int32_t h, std::int32_t frames, std::uint32_t seed,
               testing::value_spread spread = testing::picture_values)
{
    // The generator is local, so each frame's pixels are copied into vectors that the returned
    // clip owns. The width is widened to size_t before the multiplication, which keeps the pixel
    // count out of 32-bit arithmetic.
    const testing::test_clip source(w, h, frames, seed, spread);
    clip c{w, h, {}};
    for (std::int32_t n = 0; n < frames; ++n)
        c.frames.emplace_back(source.frame(n), source.frame(n) + static_cast<std::size_t>(w) * h);
    return c;
}

// For files that are not a clip of whole frames: an empty input, a truncated one, an older output.
// ASSERT_TRUE needs a void function and on failure leaves this helper, not the test that called
// it.
void write_bytes(const fs::path& path, const void* data, std::size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    ASSERT_TRUE(out.good()) << path;
}

// Writes headerless raw frames one after another, the layout that --format yc48 reads. Nothing in
// the file gives its dimensions, so a test must pass the matching --size. A 4x2 clip takes 48
// bytes a frame, 6 for each pixel.
void write_clip(const fs::path& path, const clip& c)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : c.frames)
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size() * sizeof(PIXEL_YC)));
    ASSERT_TRUE(out.good()) << path;
}

// Returns the bytes unchanged, with no line-end conversion. A file that cannot be opened gives an
// empty string, as an empty file does, so tests that care whether a file is there ask fs::exists
// or list the folder.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at line feeds and drops them. A last line with no line feed still counts, and binary mode
// leaves a carriage return, if the file has one, at the end of its line.
std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Selects the reference kernel in plain_result, and in module_result_test also the module to load
// and whether the emulator is needed.
enum class build { sse, amd_3dnow };

// The plain kernel over the clip, frames before the first and past the last answered with the
// first and the last, as the editor answers.
std::vector<std::vector<PIXEL_YC>> plain_result(const clip& c, int range, int strength, build b,
                                                pipeline::rounding_mode mode = pipeline::rounding_mode::nearest)
{
    // Built on the first call and shared by all later ones, since the table depends on neither the
    // clip nor the settings.
    static const std::vector<recip_pair> table = [] {
        std::vector<recip_pair> t(recip_max_weight + 2);
        build_recip_table(t.data(), t.size());
        return t;
    }();
    // A fresh copy on each call, so the strength set for one case cannot carry over into the next.
    kernel_constants constants = initial_kernel_constants;
    constants.strength_shift = static_cast<std::uint32_t>(strength);
    // For a clip with no frames this is -1, the loop does not run, and the result is empty.
    const auto last = static_cast<std::int32_t>(c.frames.size()) - 1;
    std::vector<std::vector<PIXEL_YC>> out;
    for (std::int32_t n = 0; n <= last; ++n) {
        // The output buffer must exist before its address goes into the window state. Growing the
        // outer vector for a later frame moves the inner vectors without moving their pixels, and
        // the pointer is used within this pass alone.
        out.emplace_back(c.frames[n].size());
        window_state state{};
        // Fills the 2 * range + 1 window slots, with frame n in the middle slot. For range 3, n =
        // 0 and nine frames, the requested frames -3..3 become 0, 0, 0, 0, 1, 2, 3.
        for (int i = 0; i <= 2 * range; ++i)
            state.window_frames[i] = c.frames[std::clamp(n + i - range, 0, last)].data();
        state.geometry = {c.w, c.h, 0, out.back().data()};
        if (b == build::sse) {
            // The scope is a named object so that it lives until the end of this block and the
            // kernel call falls inside it; an unnamed temporary would be gone before the call. The
            // 3DNow! branch takes no account of mode, and its cases all use nearest.
            const pipeline::sse_rounding_scope scope(mode);
            reference::plain_smooth_sse(state, range, constants, table.data());
        } else {
            reference::plain_smooth_3dnow(state, range, constants, table.data());
        }
    }
    return out;
}

// Frame by frame, naming the first pixel that differs.
void expect_frames(const fs::path& output, const std::vector<std::vector<PIXEL_YC>>& expected, std::int32_t w)
{
    // The whole output is read at once and then walked with a byte offset, one expected frame at a
    // time.
    const std::string bytes = read_file(output);
    std::size_t total = 0;
    for (const auto& f : expected)
        total += f.size() * sizeof(PIXEL_YC);
    // This must stay fatal and come before the copying below: with the sizes equal, no memcpy can
    // read past the end of the bytes. It also catches missing or surplus frames that a pixel
    // comparison would not reach.
    ASSERT_EQ(bytes.size(), total) << output;
    std::size_t offset = 0;
    for (std::size_t n = 0; n < expected.size(); ++n) {
        std::vector<PIXEL_YC> got(expected[n].size());
        // Copying into a vector of pixels gives properly typed and aligned objects, which a cast
        // of the string's bytes would not promise.
        std::memcpy(got.data(), bytes.data() + offset, got.size() * sizeof(PIXEL_YC));
        offset += got.size() * sizeof(PIXEL_YC);
        const auto diff = std::mismatch(got.begin(), got.end(), expected[n].begin());
        if (diff.first != got.end()) {
            // The index runs along rows, so the remainder is the column and the quotient the row:
            // with w = 17, index 40 is pixel (6, 2).
            const auto i = diff.first - got.begin();
            ADD_FAILURE() << "frame " << n << " pixel (" << i % w << ", " << i / w << "): got "
                          << ::testing::PrintToString(*diff.first) << ", expected "
                          << ::testing::PrintToString(*diff.second);
            // Stops at the first bad frame, so a run that went wrong throughout gives one message
            // and not one for each frame. The failure is non-fatal, so the calling test goes on.
            return;
        }
    }
}

// Asked of the module itself, in this process.
bool module_accepts_this_processor(const char* path)
{
    // The module stays loaded for as long as this object lives, which has to cover both calls made
    // through its table.
    const standin::plugin_module module(path);
    FILTER filter{};
    // A nonzero return means the module will run on this processor. The answer is kept in a
    // variable because func_exit still has to be called, and it is called whether or not the
    // module accepted.
    const bool accepted = module.filter_table()->func_init(&filter) != 0;
    module.filter_table()->func_exit(&filter);
    return accepted;
}

// What one run left behind. The two streams are kept as raw bytes, so on Windows their lines can
// still end in CR LF.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

// A fresh directory per test, in the build tree whatever the working directory.
class kelvo_test : public ::testing::Test {
protected:
    // There is no matching TearDown, so this fixture does not itself clear the folder and a failed
    // test's files can be looked at afterwards.
    void SetUp() override
    {
        dir = testing::fresh_test_folder(KELVO_TEST_FILES);
    }

    // Turns a bare name into a path in the test's folder. Names have to go through this because
    // run() sets no working directory for the child.
    std::string file(const std::string& name) const { return (dir / name).string(); }

    // Starts exe with the arguments, waits for it, and returns its exit status with both streams.
    // They are captured through two files in the test's folder, read back once the child has
    // ended.
    run_result run(std::vector<std::string> args, bool on_athlon = false, const std::string& in = "")
    {
        // The program goes to the front first, and the emulator's words are then put before it,
        // giving qemu-i386 -cpu athlon, the program, then its arguments. Swapping the two
        // insertions would make the emulator an argument.
        args.insert(args.begin(), exe);
#if defined(KELVO_ATHLON_EMULATOR)
        if (on_athlon)
            args.insert(args.begin(), {"qemu-i386", "-cpu", "athlon"});
#else
        // Asking for the Athlon in a build without the emulator fails the test, but the run still
        // goes ahead on the real processor.
        EXPECT_FALSE(on_athlon) << "no emulated Athlon for this platform";
#endif
        const int status = testing::run_process(args, {in, file("stdout.txt"), file("stderr.txt")});
        run_result r{status, read_file(file("stdout.txt")), read_file(file("stderr.txt"))};
        // Both capture files are removed before returning, so that files() lists what the test and
        // kelvo put there and nothing of the harness.
        fs::remove(file("stdout.txt"));
        fs::remove(file("stderr.txt"));
        return r;
    }

    // Every file of the directory, so a failure can be shown to leave nothing behind.
    std::vector<std::string> files() const { return testing::file_names(dir); }

    fs::path dir;
    // A member and not a constant because the test of the choice of build points it at copies in
    // other folders. Each test gets a new fixture object, so the value starts again from
    // KELVO_EXE.
    std::string exe = KELVO_EXE; // the kelvo that run() starts
};

// One line on standard error, naming the fault.
void expect_one_line(const std::string& err, const std::string& says)
{
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix. The count below must be exactly one, which refuses a message without its line end as
    // well as a second line.
    EXPECT_EQ(err.rfind("kelvo: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(says), std::string::npos) << "expected \"" << says << "\" in: " << err;
}

// The form --size takes, width first: a clip 17 wide and 5 high gives 17x5.
std::string size_arg(const clip& c)
{
    return std::to_string(c.w) + "x" + std::to_string(c.h);
}

// ---- Results against the plain kernel ---------------------------------------------------------

struct filter_case {
    // Becomes part of the test's name, so it must hold letters, digits and underscores alone and
    // be unique within its table.
    const char* label;
    std::int32_t w, h, frames;
    // The two missing values are passed on differently: without a range the option is left out,
    // while without a strength the word default is given.
    std::optional<int> range, strength; // none: the module's default (3, 6)
    // When given, it must be at least w, because kelvo refuses a --max-width below the frame
    // width. Values above w, such as 40 for a width of 33, make the rows in memory wider than the
    // picture.
    std::optional<std::int32_t> max_width;
    pipeline::rounding_mode rounding;
    testing::value_spread values;
    bool default_plugin; // no --plugin: the fastest build beside kelvo (Kelvo_AVX2 where the
                         // processor has AVX2), whose results are Kelvo_SSE's
};

// The first five rows are the ones that run on Windows, and between them they use all four
// rounding modes. Keep that in mind when adding or reordering; the single pixel, the one-column
// clip and the clip longer than its window come after the cut.
const filter_case sse_cases[] = {
    {"defaults_beside_kelvo", 17, 5, 9, {}, {}, {}, pipeline::rounding_mode::nearest, testing::picture_values, true},
    {"full_range_values_wide_pitch", 33, 3, 4, 7, 0, 40, pipeline::rounding_mode::nearest, testing::full_values, false},
    {"rounding_down", 8, 8, 12, 2, 31, {}, pipeline::rounding_mode::down, testing::full_values, false},
    {"rounding_up", 13, 4, 6, 5, 4, 13, pipeline::rounding_mode::up, testing::full_values, false},
    {"rounding_zero", 5, 7, 3, 1, 10, {}, pipeline::rounding_mode::zero, testing::picture_values, false},
    {"one_pixel_one_frame", 1, 1, 1, 1, 6, {}, pipeline::rounding_mode::nearest, testing::picture_values, false},
    {"width_one", 1, 9, 5, 4, 3, 1, pipeline::rounding_mode::nearest, testing::picture_values, false},
    {"longer_than_the_window", 6, 2, 20, 6, 8, {}, pipeline::rounding_mode::nearest, testing::picture_values, false},
};

// Turns a case into kelvo's arguments, except for the module, which the caller adds.
std::vector<std::string> filter_args(const filter_case& c, const clip& input, const std::string& in,
                                     const std::string& out)
{
    std::vector<std::string> args = {"--format", "yc48", "--size", size_arg(input)};
    if (c.range)
        args.insert(args.end(), {"--range", std::to_string(*c.range)});
    // --strength is given in every case, since leaving it out makes kelvo choose a strength from
    // the noise. The result would then not match a reference computed with a fixed one.
    args.insert(args.end(), {"--strength", c.strength ? std::to_string(*c.strength) : "default"});
    if (c.max_width)
        args.insert(args.end(), {"--max-width", std::to_string(*c.max_width)});
    // The input and output come last and in this order, as kelvo tells them apart by position.
    args.insert(args.end(), {"--rounding", pipeline::rounding_mode_name(c.rounding), in, out});
    return args;
}

// The emulator's PI2FD rounds to nearest where the processor truncates: sums stay below 2^24.
const filter_case athlon_cases[] = {
    {"defaults", 17, 5, 9, {}, {}, {}, pipeline::rounding_mode::nearest, testing::picture_values, false},
    {"range_7_wide_pitch", 9, 3, 5, 7, 0, 16, pipeline::rounding_mode::nearest, testing::picture_values, false},
    {"width_one_range_1", 1, 6, 4, 1, 12, {}, pipeline::rounding_mode::nearest, testing::picture_values, false},
};

// A module run by kelvo against the plain kernel of its rounding: Kelvo_SSE everywhere, kelvo_3DNow
// where an emulated Athlon runs it.
struct module_case {
    build b;
    filter_case c;
};

// The prefix keeps the names of the two tables apart, so both can go into one suite. The row
// without --plugin is also labelled Kelvo_SSE_, after the kernel it is compared with and not the
// module that was chosen.
std::string module_case_name(const module_case& m)
{
    return std::string(m.b == build::sse ? "Kelvo_SSE_" : "kelvo_3DNow_") + m.c.label;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the bytes of the struct.
void PrintTo(const module_case& m, std::ostream* os)
{
    *os << module_case_name(m);
}

// Joins the tables that this platform can run. The 3DNow! rows exist only where the build defines
// an emulator, because run() fails a test that asks for one elsewhere.
std::vector<module_case> module_cases()
{
    std::vector<module_case> all;
    for (const filter_case& c : cases_for_this_platform(sse_cases, 5))
        all.push_back({build::sse, c});
#if defined(KELVO_ATHLON_EMULATOR)
    for (const filter_case& c : athlon_cases)
        all.push_back({build::amd_3dnow, c});
#endif
    return all;
}

class module_result_test : public kelvo_test, public ::testing::WithParamInterface<module_case> {};

TEST_P(module_result_test, gives_the_plain_kernels_results)
{
    const auto& [b, c] = GetParam();
    const bool athlon = b == build::amd_3dnow;
    // The seed comes from the case itself, so a case sees the same picture on each run while cases
    // of other sizes get other pictures.
    const clip input = make_clip(c.w, c.h, c.frames, athlon ? 0xA7 + c.w : 0x5EED + c.w * 31 + c.frames, c.values);
    write_clip(file("in.yc48"), input);
    std::vector<std::string> args = filter_args(c, input, file("in.yc48"), file("out.yc48"));
    // With default_plugin set nothing is added, and kelvo makes its own choice among the modules
    // beside it. The reference is still the SSE kernel, so whichever module it picks has to give
    // the same bytes.
    if (!c.default_plugin)
        args.insert(args.begin(), {"--plugin", athlon ? KELVO_MODULE_3DNOW : KELVO_MODULE_SSE});
    const run_result r = run(args, athlon);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!athlon) { // the emulator may say things of its own
        EXPECT_EQ(r.err, "");
    }
    // The fallbacks 3 and 6 repeat the module's own defaults, which the --info test reads from its
    // registration table. If a module's defaults change, both places must follow.
    expect_frames(file("out.yc48"), plain_result(input, c.range.value_or(3), c.strength.value_or(6), b, c.rounding), c.w);
}

INSTANTIATE_TEST_SUITE_P(clips, module_result_test, ::testing::ValuesIn(module_cases()),
                         [](const auto& info) { return module_case_name(info.param); });

// ---- The host protocol in the trace -----------------------------------------------------------

struct trace_case {
    const char* label;
    std::int32_t frames;
    int range;
    // May name frames past the end of the clip, such as 9 in a clip of three, which must have no
    // effect.
    std::vector<std::int32_t> not_saved;
    // Passes --editing. The module is then expected not to ask is_saveframe at all, so the frames
    // in not_saved are filtered like the others.
    bool editing;
};

void PrintTo(const trace_case& c, std::ostream* os)
{
    *os << c.label;
}

// The first two rows run on Windows too: one with a frame that is not saved and one in editing
// mode, which are the two paths through protocol().
const trace_case trace_cases[] = {
    {"range_3_four_frames_one_not_saved", 4, 3, {2}, false},
    {"range_1_editing", 3, 1, {}, true},
    {"range_7_two_frames", 2, 7, {}, false},
    {"range_2_none_saved", 3, 2, {0, 1, 2, 9}, false},
    {"editing_overrides_not_saved", 2, 1, {0}, true},
};

// What the editor sees for each frame: the skip test, then for a frame to filter the cache size
// and the frames n - r .. n + r as requested, before clamping.
std::vector<std::string> protocol(const trace_case& c, std::int32_t w, std::int32_t h)
{
    // Builds the complete expected trace. For range 1, editing, on a 7x3 clip, frame 0 gives:
    // is_editing -> 1, set_ycp_filtering_cache_size 7 3 3 0, get_ycp_filtering_cache for -1, 0 and
    // 1, then func_proc 0 -> 1.
    std::vector<std::string> lines = {"func_init -> 1"};
    for (std::int32_t n = 0; n < c.frames; ++n) {
        const bool not_saved = std::count(c.not_saved.begin(), c.not_saved.end(), n) > 0;
        lines.push_back("is_editing -> " + std::to_string(c.editing ? 1 : 0));
        if (!c.editing)
            lines.push_back("is_saveframe " + std::to_string(n) + " -> " + (not_saved ? "0" : "1"));
        // A frame that is not saved asks for no cache and no window, yet its func_proc line is
        // still expected below with the result 1.
        if (c.editing || !not_saved) {
            lines.push_back("set_ycp_filtering_cache_size " + std::to_string(w) + " " + std::to_string(h) + " " +
                            std::to_string(2 * c.range + 1) + " 0");
            for (std::int32_t k = n - c.range; k <= n + c.range; ++k)
                lines.push_back("get_ycp_filtering_cache " + std::to_string(k));
        }
        // This line carries the return value, so it follows the requests made for the frame.
        lines.push_back("func_proc " + std::to_string(n) + " -> 1");
    }
    lines.push_back("func_exit -> 1");
    return lines;
}

class trace_test : public kelvo_test, public ::testing::WithParamInterface<trace_case> {};

TEST_P(trace_test, follows_the_host_protocol_and_leaves_frames_not_saved_as_they_were)
{
    const trace_case& c = GetParam();
    const clip input = make_clip(7, 3, c.frames, 77 + c.range);
    write_clip(file("in.yc48"), input);
    // --strength default is needed here: without it kelvo would add its strength message to the
    // trace after func_init, and the exact comparison below would fail.
    std::vector<std::string> args = {"--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", size_arg(input),
                                     "--strength", "default", "--range", std::to_string(c.range), "--trace", file("trace.txt")};
    if (c.editing)
        args.push_back("--editing");
    if (!c.not_saved.empty()) {
        // Joins the numbers with commas and no spaces, as in 0,1,2,9.
        std::string list;
        for (std::int32_t n : c.not_saved)
            list += (list.empty() ? "" : ",") + std::to_string(n);
        args.insert(args.end(), {"--not-saved", list});
    }
    args.insert(args.end(), {file("in.yc48"), file("out.yc48")});
    const run_result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole trace, so an extra, missing or reordered call fails as surely as a wrong
    // number.
    EXPECT_EQ(read_lines(file("trace.txt")), protocol(c, input.w, input.h));

    // Filters every frame first and then puts the input back for those not saved. Their neighbours
    // still need the reference result, since a frame that is not saved remains part of their
    // windows.
    auto expected = plain_result(input, c.range, 6, build::sse);
    // In editing mode the list is ignored and all frames stay filtered. The bound check below
    // skips numbers past the end of the clip, which would otherwise index outside expected.
    if (!c.editing)
        for (std::int32_t n : c.not_saved)
            if (n < c.frames)
                expected[n] = input.frames[n]; // handed over unchanged
    expect_frames(file("out.yc48"), expected, input.w);
}

INSTANTIATE_TEST_SUITE_P(clips, trace_test, ::testing::ValuesIn(cases_for_this_platform(trace_cases, 2)),
                         [](const auto& info) { return std::string(info.param.label); });

// The editor's way lends the module the stand-in's thread service, --threads N its thread_num: a
// frame large enough to spread gives the plain kernel's bytes in every rounding mode on 1, 3 and 8
// threads (the service's threads run under the calling thread's rounding mode), and the trace
// shows each call of the service with its thread count, once a frame, after the window's requests.
TEST_F(kelvo_test, whole_frames_spread_over_the_editors_threads_in_every_rounding_mode)
{
    const clip input = make_clip(640, 360, 3, 0x7EAD);
    write_clip(file("in.yc48"), input);
    const std::vector<std::string> common = {"--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", size_arg(input),
                                             "--strength", "6", "--range", "3", "--whole-frames"};
    for (const pipeline::rounding_mode mode : pipeline::every_rounding_mode) {
        // Computed once for each mode, outside the loop over thread counts, because the number of
        // threads must not change a single byte. It also saves running the plain kernel three
        // times.
        const auto expected = plain_result(input, 3, 6, build::sse, mode);
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(std::string(pipeline::rounding_mode_name(mode)) + ", --threads " + threads);
            std::vector<std::string> args = common;
            // Each pass writes to the same output path, so a run also has to replace the result of
            // the one before it.
            args.insert(args.end(), {"--threads", threads, "--rounding", pipeline::rounding_mode_name(mode),
                                     file("in.yc48"), file("out.yc48")});
            const run_result r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            expect_frames(file("out.yc48"), expected, input.w);
        }
    }
    // The trace is checked in a run of its own, with 3 threads and no --rounding.
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--threads", "3", "--trace", file("trace.txt"), file("in.yc48"), file("out.yc48")});
    const run_result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> trace = read_lines(file("trace.txt"));
    std::vector<std::string> spread;
    // Stops one short of the end because each match also reads the line after it. The neighbours
    // are cut to the 23 letters of get_ycp_filtering_cache and the 9 of func_proc, which drops
    // their frame numbers, so that all three frames give the same text.
    for (std::size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i].rfind("exec_multi_thread_func", 0) == 0)
            spread.push_back(trace[i - 1].substr(0, 23) + " | " + trace[i] + " | " + trace[i + 1].substr(0, 9));
    // Three equal entries for three frames: more would mean that the service was called twice for
    // some frame, fewer that a frame was filtered without it.
    EXPECT_EQ(spread, std::vector<std::string>(3, "get_ycp_filtering_cache | exec_multi_thread_func 3 -> 1 | func_proc"))
        << "the trace, from line " << (trace.size() > 12 ? trace.size() - 12 : 0);
}

// ---- --strength auto ----------------------------------------------------------------------------

// Standard error as lines end on Linux (Windows ends text lines with CR LF).
std::string without_cr(std::string s)
{
    // Takes out each carriage return in the text, wherever it stands, not just those before a line
    // feed.
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// A still picture with noise of about 100 in the editor's units on every component: far from
// the module's default strength.
clip noisy_still_clip(std::int32_t frames)
{
    clip c{24, 16, {}};
    // A fresh generator with a fixed seed on each call, so a longer clip begins with the same
    // frames as a shorter one.
    std::mt19937 rng(5);
    // A uniform spread over -a..a has a standard deviation of about a divided by the square root
    // of 3, here 173 / 1.732, or roughly 100.
    std::uniform_int_distribution<int> noise(-173, 173); // sigma 100
    for (std::int32_t n = 0; n < frames; ++n) {
        c.frames.emplace_back();
        // The picture under the noise is the same in each frame, so whatever differs between
        // frames is noise. Luma climbs by 40 a column from 1000 to 1920, and 24 is the clip's
        // width. With the noise it stays within 827..2093, well inside 16 bits. The braces
        // evaluate their items left to right, which fixes the order of the three draws.
        for (std::int32_t i = 0; i < c.w * c.h; ++i)
            c.frames.back().push_back({static_cast<std::int16_t>(1000 + 40 * (i % 24) + noise(rng)),
                                       static_cast<std::int16_t>(-300 + noise(rng)),
                                       static_cast<std::int16_t>(200 + noise(rng))});
    }
    return c;
}

// Without --strength kelvo measures the noise, says the strength it chose on standard error and
// in the trace (after func_init, before the first frame), and filters with it; --quiet keeps it
// off standard error only.
TEST_F(kelvo_test, auto_strength_is_the_default_says_its_choice_and_filters_with_it)
{
    // Nine frames are more than the seven that the default range of 3 spans, so there is enough to
    // judge the noise by; the next test covers the opposite.
    const clip input = noisy_still_clip(9);
    write_clip(file("in.yc48"), input);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        std::vector<std::string> args = {"--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", size_arg(input), "--trace",
                                         file("trace.txt"), file("in.yc48"), file("out.yc48")};
        if (quiet)
            args.insert(args.begin(), "--quiet");
        const run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> trace = read_lines(file("trace.txt"));
        // Fatal, because the two lines are indexed straight afterwards.
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[0], "func_init -> 1");
        // The trace holds the message with or without --quiet, so it serves as the reference for
        // what standard error should say.
        const std::string said = trace[1];
        EXPECT_EQ(without_cr(r.err), quiet ? "" : said + "\n");
        const std::string lead = "kelvo: strength ";
        ASSERT_EQ(said.rfind(lead, 0), 0u) << said;
        // The estimate works out at about 5.35, and the text is matched up to the decimal point,
        // which leaves the digits after it free.
        EXPECT_NE(said.find(" chosen for noise of about 5."), std::string::npos) << said; // 100 * 219 / 4096
        EXPECT_NE(said.find(" (luma sigma, 8-bit units)"), std::string::npos) << said;
        // stoi reads the digits right after the lead and stops at the space. The number announced
        // is then the one given to the reference kernel, so a message that disagreed with the
        // filtering would show up as differing frames.
        const int strength = std::stoi(said.substr(lead.size()));
        EXPECT_EQ(strength, 11);
        expect_frames(file("out.yc48"), plain_result(input, 3, strength, build::sse), input.w);
    }
}

// A clip shorter than the window: too few frames to judge, said so, and the module's default.
TEST_F(kelvo_test, auto_strength_on_a_clip_shorter_than_the_window_takes_the_modules_default)
{
    // Range 2 spans five frames and the clip has four, one too few.
    const clip input = noisy_still_clip(4);
    write_clip(file("in.yc48"), input);
    const run_result r = run({"--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", size_arg(input), "--strength", "auto",
                              "--range", "2", file("in.yc48"), file("out.yc48")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_cr(r.err), "kelvo: the clip has 4 frames, fewer than the 5 the range spans, too few to judge its noise: "
                     "strength 6, the module's default\n");
    // The short clip is still filtered, with its end frames repeated: frame 3 sees frames 1, 2, 3,
    // 3, 3.
    expect_frames(file("out.yc48"), plain_result(input, 2, 6, build::sse), input.w);
}

#if !defined(_WIN32)
// A fault in the frames auto reads ahead ends the run as any input fault does: one line, and
// func_exit for the module that func_init started.
TEST_F(kelvo_test, a_fault_in_the_frames_auto_reads_ahead_still_ends_with_func_exit)
{
    write_clip(file("in.yc48"), noisy_still_clip(9));
    const std::string whole = read_file(file("in.yc48"));
    // A 24x16 frame is 2304 bytes, so the file holds frames 0 to 2 and the first 10 bytes of frame
    // 3, 6922 bytes in all. That is inside the seven frames of the default window.
    write_bytes(file("short.yc48"), whole.data(), whole.size() / 9 * 3 + 10); // frame 3 cut short
    // The input has to come through a pipe: a regular file of this length is refused for its size,
    // before any frame is read. kelvo is the last command of the pipeline, so the shell's status
    // is kelvo's own.
    const int status = testing::run_process(
        {"sh", "-c", "cat " + file("short.yc48") + " | " + KELVO_EXE + " --plugin " + KELVO_MODULE_SSE +
                         " --format yc48 --size 24x16 --trace " + file("trace.txt") + " - " + file("out.yc48")},
        {"", file("o.txt"), file("e.txt")});
    EXPECT_EQ(status, 1);
    expect_one_line(read_file(file("e.txt")), "standard input ends inside frame 3");
    const std::vector<std::string> trace = read_lines(file("trace.txt"));
    // front() and back() need at least one line, hence the fatal check.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), "func_init -> 1");
    EXPECT_EQ(trace.back(), "func_exit -> 1");
    EXPECT_FALSE(fs::exists(file("out.yc48")));
}
#endif

TEST_F(kelvo_test, empty_input_gives_empty_output_after_init_and_exit)
{
    // No bytes at all counts as a whole number of frames, namely none, and so is not an error.
    write_bytes(file("in.yc48"), "", 0);
    const run_result r = run({"--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", "4x4", "--trace", file("trace.txt"),
                              file("in.yc48"), file("out.yc48")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(file("out.yc48")), "");
    // With no frame there is no is_editing or func_proc line. --strength is not given either, yet
    // no strength message is expected in the trace.
    EXPECT_EQ(read_lines(file("trace.txt")), (std::vector<std::string>{"func_init -> 1", "func_exit -> 1"}));
}

// Reads the listing as lines and compares everything after the module's path exactly, so a change
// in order or wording fails too.
TEST_F(kelvo_test, info_lists_the_registration_table_with_captions_in_utf8)
{
    struct listing {
        const char* module;
        const char* name;
        const char* information;
    };
    // Nothing is skipped for the 3DNow! module on a processor without it: --info on a named module
    // has to succeed there as well.
    for (const listing& m : {listing{KELVO_MODULE_SSE, "Mirevale SSE", "Mirevale  SSE for AviUtl"},
                             listing{KELVO_MODULE_3DNOW, "Mirevale 3DNow!", "Mirevale  3DNow! for AviUtl"}}) {
        const run_result r = run({"--info", "--plugin", m.module});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::vector<std::string> got;
        // Keeps the text up to the last character that is not a carriage return. For a line with
        // no such character the search gives npos, and adding 1 wraps to 0, which leaves an empty
        // string.
        for (std::string line; std::getline(lines, line);)
            got.push_back(line.substr(0, line.find_last_not_of('\r') + 1)); // Windows ends text lines with CR LF
        // Erasing the first line below needs one to exist.
        ASSERT_GE(got.size(), 1u);
        got.erase(got.begin()); // the module's path, as the system spells it
        EXPECT_EQ(got, (std::vector<std::string>{
                           std::string("name: ") + m.name, std::string("information: ") + m.information,
                           "flag: 0x00040000", "tracks: 2",
                           "track 0: \xE5\xBC\xB7\xE5\xBA\xA6, default 6, limits 0..31", // 強度
                           "track 1: \xE7\xAF\x84\xE5\x9B\xB2, default 3, limits 1..7",  // 範囲
                           "check boxes: 0"}));
    }
}

// Without --plugin kelvo takes the fastest build beside it that accepts the processor: copies of
// kelvo with some of the modules show the order, the reasons for passing a build over, and the
// error when none is left.
TEST_F(kelvo_test, without_plugin_the_fastest_accepted_build_beside_kelvo_is_chosen)
{
    // Pairs a module's file with the name it registers, so that the output can be checked for
    // both.
    struct shipped {
        const char* module;
        const char* name; // in the registration table
    };
    const shipped avx2{KELVO_MODULE_AVX2, "Mirevale AVX2"}, sse{KELVO_MODULE_SSE, "Mirevale SSE"},
        amd{KELVO_MODULE_3DNOW, "Mirevale 3DNow!"};
    struct choice_case {
        const char* what;
        // The order matters to the test as well: the first entry that accepts the processor is
        // taken as the expected choice.
        std::vector<shipped> beside; // fastest first, as kelvo tries them
        bool on_athlon;
    };
    std::vector<choice_case> cases = {
        {"all three", {avx2, sse, amd}, false},
        {"no AVX2 build", {sse, amd}, false},
        {"only the 3DNow! build", {amd}, false},
    };
#if defined(KELVO_ATHLON_EMULATOR)
    cases.push_back({"all three on an Athlon", {avx2, sse, amd}, true});
#endif
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is named after the case's index, worked out from the address of c, so c must
        // stay a reference into the vector. The check after the loop relies on folder 0 being the
        // case with all three modules.
        const fs::path place = dir / std::to_string(&c - cases.data());
        fs::create_directories(place);
        // From here on run() starts the copy in this folder, which is how the set of modules
        // beside kelvo is controlled.
        exe = (place / fs::path(KELVO_EXE).filename()).string();
        fs::copy_file(KELVO_EXE, exe);
        // Points into c.beside, which outlives this pass; it stays null when no module accepts the
        // processor.
        const shipped* expected = nullptr;
        for (const shipped& m : c.beside) {
            fs::copy_file(m.module, place / fs::path(m.module).filename());
            // The module's own answer, asked here (on the Athlon, what that processor is known to have).
            const bool accepts = c.on_athlon ? m.module != avx2.module : module_accepts_this_processor(m.module);
            // The first acceptance wins, but the loop carries on because the remaining modules
            // still have to be copied.
            if (expected == nullptr && accepts)
                expected = &m;
        }
        const run_result r = run({"--info"}, c.on_athlon);
        // Reached when the 3DNow! build is alone and the processor refuses it. The error must then
        // give both kinds of reason: the build that is there refuses, and the AVX2 build is not
        // found.
        if (expected == nullptr) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("no build beside kelvo"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(fs::path(amd.module).filename().string() + ": refuses this processor"),
                      std::string::npos) << r.err;
            EXPECT_NE(r.err.find(fs::path(avx2.module).filename().string() + ": not found"), std::string::npos)
                << r.err;
            // The checks below read the chosen module through expected, which is null here.
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("chosen: the fastest build beside kelvo that accepts this processor"),
                  std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("name: ") + expected->name), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(fs::path(expected->module).filename().string()), std::string::npos) << r.out;
        // Each entry was copied from the avx2 object with its pointer, so comparing pointers
        // identifies the module. If AVX2 was not chosen it was either absent or refused, and in
        // both cases it must be listed as passed over.
        if (expected->module != avx2.module) {
            EXPECT_NE(r.out.find("passed over: " + fs::path(avx2.module).filename().string()), std::string::npos)
                << r.out;
        }
    }
    // A build named without its folder or suffix is the one beside kelvo (here the copy with all three).
    exe = (dir / "0" / fs::path(KELVO_EXE).filename()).string();
    // stem() takes away the folder and the suffix, leaving the bare name of the build.
    const run_result named = run({"--info", "--plugin", fs::path(sse.module).stem().string()});
    ASSERT_EQ(named.status, 0) << named.err;
    // Cuts at whichever line end comes first, so the path has no carriage return on its end under
    // Windows.
    const std::string first = named.out.substr(0, named.out.find_first_of("\r\n"));
    ASSERT_EQ(first.rfind("module: ", 0), 0u) << named.out;
    std::error_code ec;
    // Skips the 8 characters of the prefix and asks whether both paths lead to the same file,
    // since the spelling may differ. With an error code given, a path that does not exist yields
    // false and not an exception.
    EXPECT_TRUE(fs::equivalent(first.substr(8), dir / "0" / fs::path(sse.module).filename(), ec)) << first;
    EXPECT_NE(named.out.find(std::string("name: ") + sse.name), std::string::npos) << named.out;
    exe = KELVO_EXE;
}

// ---- Bad command lines and failures -----------------------------------------------------------

struct usage_case {
    const char* label;
    std::vector<std::string> args; // "IN" and "OUT" stand for the test's files
    // Has to appear somewhere in the message and need not be all of it.
    const char* says;
    bool raw = true; // given --format yc48 first, unless the case has a --format of its own
};

void PrintTo(const usage_case& c, std::ostream* os)
{
    *os << c.label;
}

// The first two rows are the ones run on Windows. 4294967302 is 2^32 + 6: a parser that cut it to
// 32 bits would see 6, a valid strength, and accept it. The rows at the edges of a range, such as
// 0 and 8 for --range or 257 for --threads, lie one step outside the limits that the message
// names.
const usage_case usage_cases[] = {
    {"strength_above_the_module_limit", {"--strength", "32", "--size", "4x2", "IN", "OUT"}, "--strength must be auto, default or a whole number from 0 to 31, not '32'"},
    {"nothing", {}, "missing INPUT and OUTPUT"},
    {"no_output", {"--size", "4x2", "IN"}, "missing OUTPUT"},
    {"third_file", {"--size", "4x2", "IN", "OUT", "more"}, "unexpected argument 'more'"},
    {"unknown_option", {"--colour", "red", "IN", "OUT"}, "unknown option --colour"},
    {"value_missing", {"IN", "OUT", "--range"}, "--range needs a value"},
    {"strength_negative", {"--strength", "-1", "--size", "4x2", "IN", "OUT"}, "a whole number from 0 to 31, not '-1'"},
    {"range_zero", {"--range", "0", "--size", "4x2", "IN", "OUT"}, "--range must be a whole number from 1 to 7, not '0'"},
    {"range_eight", {"--range", "8", "--size", "4x2", "IN", "OUT"}, "--range must be a whole number from 1 to 7, not '8'"},
    {"range_not_a_number", {"--range", "three", "--size", "4x2", "IN", "OUT"}, "--range must be a whole number from 1 to 7, not 'three'"},
    {"strength_not_a_number", {"--strength", "6x", "--size", "4x2", "IN", "OUT"}, "--strength must be auto, default or a whole number from 0 to 31, not '6x'"},
    {"strength_too_big_for_32_bits", {"--strength", "4294967302", "--size", "4x2", "IN", "OUT"}, "from 0 to 31, not '4294967302'"},
    {"no_size", {"IN", "OUT"}, "--size WxH is required for yc48"},
    {"size_without_format", {"--size", "4x2", "IN", "OUT"}, "--size is for raw input: give --format yc48", false},
    {"size_without_x", {"--size", "42", "IN", "OUT"}, "--size must be WxH, the width and the height whole numbers from 1 up, not '42'"},
    {"size_zero_width", {"--size", "0x5", "IN", "OUT"}, "from 1 up, not '0x5'"},
    {"size_negative_height", {"--size", "5x-2", "IN", "OUT"}, "from 1 up, not '5x-2'"},
    {"size_three_numbers", {"--size", "2x3x4", "IN", "OUT"}, "--size must be WxH, the width and the height whole numbers from 1 up, not '2x3x4'"},
    {"unknown_format", {"--format", "avi", "--size", "4x2", "IN", "OUT"}, "unknown format 'avi'"},
    {"max_width_below_width", {"--size", "4x2", "--max-width", "3", "IN", "OUT"}, "--max-width 3 is below the frame width 4"},
    {"max_width_zero", {"--size", "4x2", "--max-width", "0", "IN", "OUT"}, "--max-width must be a whole number from 1 up, not '0'"},
    {"band_height_too_large", {"--band-height", "99999999999", "--size", "4x2", "IN", "OUT"}, "--band-height must be a whole number from 1 to 2147483647, not '99999999999'"},
    {"rounding_unknown", {"--rounding", "sideways", "--size", "4x2", "IN", "OUT"}, "'sideways' is none of nearest, down, up, zero"},
    {"not_saved_negative", {"--not-saved", "1,-2", "--size", "4x2", "IN", "OUT"}, "--not-saved: each frame number must be a whole number from 0 up, not '-2'"},
    {"not_saved_empty_item", {"--not-saved", "1,,2", "--size", "4x2", "IN", "OUT"}, "each frame number must be a whole number from 0 up, not ''"},
    {"option_twice", {"--range", "2", "--range", "3", "--size", "4x2", "IN", "OUT"}, "--range given twice"},
    {"info_with_files", {"--info", "IN", "OUT"}, "--info takes no INPUT or OUTPUT"},
    {"output_is_the_input", {"--size", "4x2", "IN", "IN"}, "is the same file as INPUT"},
    {"trace_is_the_input", {"--size", "4x2", "--trace", "IN", "IN", "OUT"}, "is INPUT or OUTPUT"},
    {"threads_zero", {"--threads", "0", "--size", "4x2", "IN", "OUT"}, "--threads must be a whole number from 1 to 256, not '0'"},
    // Refused before anything is allocated for them: each worker holds a module instance.
    {"threads_above_the_limit", {"--threads", "257", "--size", "4x2", "IN", "OUT"}, "--threads must be a whole number from 1 to 256, not '257'"},
    {"threads_largest_int", {"--threads=2147483647", "--size", "4x2", "IN", "OUT"}, "--threads must be a whole number from 1 to 256, not '2147483647'"},
    {"band_height_with_whole_frames", {"--band-height", "2", "--whole-frames", "--size", "4x2", "IN", "OUT"}, "not --whole-frames"},
    {"trace_with_band_height", {"--trace", "T", "--band-height", "2", "--size", "4x2", "IN", "OUT"}, "takes no --band-height"},
    {"frames_without_count", {"--frames", "3", "--size", "4x2", "IN", "OUT"}, "'3' is not FIRST:COUNT"},
    {"frames_count_zero", {"--frames", "0:0", "--size", "4x2", "IN", "OUT"}, "--frames: COUNT must be a whole number from 1 up, not '0'"},
    {"frames_first_negative", {"--frames", "-1:5", "--size", "4x2", "IN", "OUT"}, "--frames: FIRST must be a whole number from 0 up, not '-1'"},
};

class usage_test : public kelvo_test, public ::testing::WithParamInterface<usage_case> {};

TEST_P(usage_test, exits_2_with_one_line_and_writes_nothing)
{
    // The clip really is 4x2, the size most rows give, so the input itself offers no other reason
    // to fail.
    const clip input = make_clip(4, 2, 2, 5);
    write_clip(file("in.yc48"), input);
    const std::string before = read_file(file("in.yc48"));
    std::vector<std::string> args = {"--plugin", KELVO_MODULE_SSE};
    const auto& own = GetParam().args;
    // Adding the format to a row that has its own would make it an option given twice, and the
    // fault the row is about might never be reported.
    if (GetParam().raw && std::find(own.begin(), own.end(), "--format") == own.end())
        args.insert(args.end(), {"--format", "yc48"});
    for (const std::string& a : GetParam().args)
        args.push_back(a == "IN" ? file("in.yc48") : a == "OUT" ? file("out.yc48") : a);
    const run_result r = run(args);
    // Status 2 is for a command line that is refused; failures met while carrying one out give 1,
    // as failure_test checks.
    EXPECT_EQ(r.status, 2);
    expect_one_line(r.err, GetParam().says);
    // The input must be the single file left, which rules out a partial output or a temporary one.
    EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"});
    // Matters most for the rows that name the input as OUTPUT or as the trace file, where opening
    // it for writing would empty it.
    EXPECT_EQ(read_file(file("in.yc48")), before);
}

INSTANTIATE_TEST_SUITE_P(command_lines, usage_test, ::testing::ValuesIn(cases_for_this_platform(usage_cases, 2)),
                         [](const auto& info) { return std::string(info.param.label); });

struct failure_case {
    const char* label;
    std::vector<std::string> args; // "IN", "OUT" and "NOWHERE" (a missing directory) stand for files
    // Chosen freely so that a file can end inside a frame: 96 is two whole frames, 100 is two
    // frames and 4 bytes.
    std::size_t input_bytes;       // of a 4x2 clip, 48 bytes a frame
    const char* says;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.label;
}

// The first three rows run on Windows. In plugin_not_a_module the clip itself is given as the
// module, a file that exists but cannot be loaded. In frames_past_the_end the input has frames 0
// and 1, so the range starting at frame 2 begins just past its end.
const failure_case failure_cases[] = {
    {"processor_refused", {"--plugin", KELVO_MODULE_3DNOW, "IN", "OUT"}, 96, "func_init returned FALSE"},
    {"input_not_whole_frames", {"IN", "OUT"}, 100, "holds 100 bytes: not a whole number of 4x2 yc48 frames"},
    {"plugin_not_a_module", {"--plugin", "IN", "IN", "OUT"}, 96, "cannot load"},
    {"input_missing", {"NOWHERE/in.yc48", "OUT"}, 96, "cannot open"},
    {"output_directory_missing", {"IN", "NOWHERE/out.yc48"}, 96, "cannot create"},
    {"plugin_missing", {"--plugin", "NOWHERE/x.so", "IN", "OUT"}, 96, "cannot load"},
    {"frames_past_the_end", {"--frames", "2:3", "--strength", "6", "IN", "OUT"}, 96, "--frames 2:3: the input has only 2 frames"},
};

class failure_test : public kelvo_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(failure_test, exits_1_with_one_line_and_leaves_input_and_previous_output)
{
    const failure_case& c = GetParam();
    // The refusal can be tested only where the processor lacks 3DNow!, so the module is asked
    // first and the row skipped if it accepts. The label is compared as text, so renaming the row
    // means changing it here too.
    if (std::string(c.label) == "processor_refused" && module_accepts_this_processor(KELVO_MODULE_3DNOW))
        GTEST_SKIP() << "this processor has 3DNow!";
    std::vector<char> data(c.input_bytes);
    // A repeating pattern that wraps at 256, so that a changed, shifted or shortened input would
    // not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    write_bytes(file("in.yc48"), data.data(), data.size());
    // An older result that a failed run must leave alone. The 8 is the length of the word, without
    // its terminating zero.
    write_bytes(file("out.yc48"), "previous", 8);
    std::vector<std::string> args = {"--format", "yc48", "--size", "4x2"};
    // Looks at the first argument alone, so a row with a module of its own must put --plugin
    // first; otherwise the option would be given twice.
    if (c.args.front() != "--plugin")
        args.insert(args.end(), {"--plugin", KELVO_MODULE_SSE});
    // NOWHERE is replaced as a prefix of 7 letters: NOWHERE/x.so becomes the folder missing, never
    // created here, followed by /x.so.
    for (const std::string& a : c.args)
        args.push_back(a == "IN" ? file("in.yc48") : a == "OUT" ? file("out.yc48")
                       : a.rfind("NOWHERE", 0) == 0 ? file("missing") + a.substr(7) : a);
    const run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    expect_one_line(r.err, c.says);
    // The system's own words, not a bare number ("Windows error 193").
    EXPECT_EQ(r.err.find("Windows error"), std::string::npos) << r.err;
    // The two files that were there before and nothing else, so no temporary output is left over.
    EXPECT_EQ(files(), (std::vector<std::string>{"in.yc48", "out.yc48"}));
    EXPECT_EQ(read_file(file("in.yc48")), std::string(data.begin(), data.end()));
    EXPECT_EQ(read_file(file("out.yc48")), "previous");
}

INSTANTIATE_TEST_SUITE_P(runs, failure_test, ::testing::ValuesIn(cases_for_this_platform(failure_cases, 3)),
                         [](const auto& info) { return std::string(info.param.label); });

#if !defined(_WIN32)
// Through pipes, with no seeking: a short last frame shows only at the end of the stream, and by
// then nothing may have reached OUTPUT.
TEST_F(kelvo_test, piped_input_streams_and_a_short_last_frame_fails_at_the_end)
{
    const clip input = make_clip(5, 3, 6, 91);
    write_clip(file("in.yc48"), input);
    const std::string whole = read_file(file("in.yc48"));
    // A 5x3 frame is 90 bytes and the clip 540. Without the last 10 bytes there are five whole
    // frames and 80 bytes of frame 5, the numbers that the message below must give.
    write_bytes(file("short.yc48"), whole.data(), whole.size() - 10);
    const std::string kelvo =
        std::string(KELVO_EXE) + " --plugin " + KELVO_MODULE_SSE + " --format yc48 --size 5x3 --strength default --range 2 - ";
    // Runs a pipeline under sh and gives back its status and standard error. out stays empty,
    // since these pipelines send their result to files that the test reads itself.
    const auto shell = [&](const std::string& command) {
        const int status = testing::run_process({"sh", "-c", command}, {"", file("o.txt"), file("e.txt")});
        return run_result{status, "", read_file(file("e.txt"))};
    };

    // kelvo stands in the middle here, and the shell's status is that of the last command, cat. It
    // is the comparison of the frames that judges kelvo's output.
    run_result r = shell("cat " + file("in.yc48") + " | " + kelvo + "- | cat > " + file("out.yc48"));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_frames(file("out.yc48"), plain_result(input, 2, 6, build::sse), input.w);

    // Here kelvo ends the pipeline, so the status is its own.
    r = shell("cat " + file("short.yc48") + " | " + kelvo + file("short_out.yc48"));
    EXPECT_EQ(r.status, 1);
    expect_one_line(r.err, "standard input ends inside frame 5 (80 of 90 bytes)");
    // Looks for the name anywhere in each file name, so a temporary output named after OUTPUT is
    // caught as well as OUTPUT itself.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("short_out"), std::string::npos) << e.path();
}

// Ended by a signal while it waits for input: the temporary output goes with it.
TEST_F(kelvo_test, a_run_ended_by_a_signal_leaves_no_output)
{
    // The shell holds the write end of the fifo open on descriptor 3 and sends nothing, so kelvo
    // neither gets a frame nor sees the end of its input. The loop waits for the temporary file
    // for up to 400 rounds of 0.05 s, about 20 s, and just then sends the signal; sooner, there
    // might be nothing to clean up.
    const std::string script =
        "mkfifo " + file("in.fifo") + "\n" + KELVO_EXE + " --plugin " + KELVO_MODULE_SSE + " --format yc48 --size 2x2 " +
        file("in.fifo") + " " + file("out.yc48") + " &\n"
        "k=$!\n"
        "exec 3>" + file("in.fifo") + "\n"
        "i=0\n"
        // The temporary is open: unnamed (O_TMPFILE) or under a name of its own.
        "while ! ls -l /proc/$k/fd 2>/dev/null | grep -q -e '#[0-9]* (deleted)' -e 'out.yc48.kelvo'; do\n"
        "  i=$((i+1)); if [ $i -gt 400 ]; then kill $k; echo 'no temporary output appeared'; exit 0; fi\n"
        "  sleep 0.05\n"
        "done\n"
        "kill -TERM $k\n"
        "wait $k\n"
        "echo $?\n";
    // The script also exits with 0 when it gives up waiting, so that case shows in the comparison
    // of status.txt below, where the message stands in place of a number.
    ASSERT_EQ(testing::run_process({"sh", "-c", script}, {"", file("status.txt"), file("e.txt")}), 0);
    // The shell reports a child ended by a signal as 128 plus the signal's number, and SIGTERM is
    // 15.
    EXPECT_EQ(read_file(file("status.txt")), "143\n") << "ended by SIGTERM";
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("out.yc48"), std::string::npos) << e.path();
}
#endif

} // namespace
} // namespace kelvo
