// kelvo as a newcomer meets it, run as a program: --version, --plugin as a file here or as a
// build's name, the input's format known from its content, and the progress line within the
// terminal's width.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/file_contents.h"
#include "tests/process_runner.h"
#include "tests/test_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

using testing::read_file;
using testing::write_file;

// `program` with `args`.
std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class KelvoProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testing::fresh_test_folder(KELVO_TEST_FILES);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // kelvo (or `program`) in the test's folder, standard input from `in` (a path, or nothing).
    outcome run(const std::vector<std::string>& args, const std::string& in = "/dev/null",
                const std::string& program = KELVO_PROGRAM) const
    {
        testing::process_streams streams;
        streams.capture = true;
        streams.cwd = dir_.string();
        const testing::process_result r = testing::run_program(command(program, args), {in, "", ""}, streams);
        return {r.status, r.out, r.err};
    }

    fs::path dir_;
};

// A small 8-bit 4:4:4 stream whose frames all differ, so that the filter changes them.
std::string y4m_clip(int w, int h, int frames)
{
    std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C444\n";
    for (int n = 0; n < frames; ++n) {
        s += "FRAME\n";
        for (int i = 0; i < 3 * w * h; ++i)
            s += static_cast<char>(100 + (i * 7 + n * 13) % 23);
    }
    return s;
}

TEST_F(KelvoProgram, VersionIsTheProjects)
{
    const outcome o = run({"--version"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string("kelvo ") + KELVO_PROJECT_VERSION + "\n");
    EXPECT_EQ(run({"-h"}).out, run({"--help"}).out);
}

// --plugin NAME with the file here loads it (dlopen alone would search its library path); a
// build's name, with or without the suffix, is found beside kelvo; anything else says where it
// looked.
TEST_F(KelvoProgram, PluginIsAFileAsWrittenOrABuildBesideKelvo)
{
    const fs::path builds = fs::path(KELVO_PROGRAM).parent_path();
    fs::copy_file(builds / "Kelvo_SSE.so", dir_ / "Kelvo_SSE.so");
    fs::create_directories(dir_ / "sub");
    fs::copy_file(builds / "Kelvo_SSE.so", dir_ / "sub" / "mine.so");
    struct plugin_case {
        const char* given;
        std::string loads; // the module line of --info
    };
    const plugin_case cases[] = {
        {"Kelvo_SSE.so", "module: ./Kelvo_SSE.so\n"},
        {"sub/mine.so", "module: sub/mine.so\n"},
        {"./sub/mine.so", "module: ./sub/mine.so\n"},
        {"Kelvo_AVX2", "module: " + (builds / "Kelvo_AVX2.so").string() + "\n"},
        {"kelvo_3DNow.so", "module: " + (builds / "kelvo_3DNow.so").string() + "\n"},
    };
    for (const plugin_case& c : cases) {
        const outcome o = run({"--info", "--plugin", c.given});
        EXPECT_EQ(o.status, 0) << c.given << ": " << o.err;
        EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1), c.loads) << c.given;
    }
    // A clip filtered through the module named as written, in the --plugin=FILE spelling.
    write_file(dir_ / "in.y4m", y4m_clip(6, 4, 5));
    const outcome filtered = run({"--plugin=Kelvo_SSE.so", "in.y4m", "out.y4m"});
    EXPECT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_EQ(read_file(dir_ / "out.y4m").size(), read_file(dir_ / "in.y4m").size());

    const outcome missing = run({"--info", "--plugin", "Kelvo_MMX"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("--plugin Kelvo_MMX: no such file here, and no build Kelvo_MMX beside kelvo (in " +
                               builds.string() + "/ or "),
              std::string::npos)
        << missing.err;
}

// ---- The input's format from its content ------------------------------------------------------

// A Y4M stream is read as one whatever its name, from a file or a pipe (the look at its start
// loses nothing); anything else is refused, saying how ffmpeg makes Y4M of it.
TEST_F(KelvoProgram, InputFormatComesFromTheContentNotTheName)
{
    const std::string clip = y4m_clip(6, 4, 7);
    write_file(dir_ / "reference.y4m", clip);
    // The strength given, so that kelvo has nothing to say.
    ASSERT_EQ(run({"--plugin", "Kelvo_SSE", "--strength", "6", "reference.y4m", "reference_out.y4m"}).status, 0);
    const std::string expected = read_file(dir_ / "reference_out.y4m");
    ASSERT_EQ(expected.rfind("YUV4MPEG2 ", 0), 0u);
    for (const char* name : {"clip.yc48", "clip", "clip.mp4", "-"}) {
        SCOPED_TRACE(name);
        fs::remove(dir_ / "out.y4m");
        const std::string input = std::string(name) == "-" ? "reference.y4m" : name;
        write_file(dir_ / input, clip);
        // Standard input through a pipe, the others as files.
        const outcome o = std::string(name) == "-"
                              ? run({"-c", "cat reference.y4m | " + std::string(KELVO_PROGRAM) +
                                               " --plugin Kelvo_SSE --strength 6 - out.y4m"},
                                    "/dev/null", "/bin/sh")
                              : run({"--plugin", "Kelvo_SSE", "--strength", "6", name, "out.y4m"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(read_file(dir_ / "out.y4m"), expected);
    }

    // Anything else is video for ffmpeg: the message gives the pipe with the names given, quoted
    // where a shell would split them, or words to fill in where no quoting keeps them whole. A
    // name that says raw frames gets the option that reads them instead.
    const std::string not_y4m = std::string("\0\0\0\x20" "ftypisom", 12) + std::string(500, 'x');
    const std::string pipe_from = "not a Y4M stream, which is what kelvo reads; convert it with ffmpeg: "
                                  "ffmpeg -nostats -loglevel error -i ";
    const std::string pipe_to = " -fps_mode passthrough -strict -1 -f yuv4mpegpipe - | kelvo - ";
    struct not_y4m_case {
        const char* input; // "-": the file through standard input
        const char* output;
        std::string said; // after "kelvo: INPUT: "
    };
    const not_y4m_case cases[] = {
        {"movie.mp4", "out.y4m", pipe_from + "movie.mp4" + pipe_to + "out.y4m"},
        {"-", "out.y4m", pipe_from + "INPUT" + pipe_to + "out.y4m"},
        {"my movie.mp4", "-", pipe_from + "\"my movie.mp4\"" + pipe_to + "-"},
        {"it's $5.mp4", "out.y4m", pipe_from + "INPUT" + pipe_to + "out.y4m"},
        {"movie.mp4", "INPUT.y4m", pipe_from + "movie.mp4" + pipe_to + "INPUT.y4m"},
        {"OUTPUT.mp4", "INPUT \\ copy\\", pipe_from + "OUTPUT.mp4" + pipe_to + "OUTPUT"},
        {"movie.mp4", "out.YC48", "not a Y4M stream (for raw frames of the editor's pixels give --format yc48 --size WxH)"},
        {"frames.yc48", "out.y4m", "not a Y4M stream (for raw frames of the editor's pixels give --format yc48 --size WxH)"},
    };
    for (const not_y4m_case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const bool piped = std::string(c.input) == "-";
        write_file(dir_ / (piped ? "movie.mp4" : c.input), not_y4m);
        if (std::string(c.output) != "-")
            fs::remove(dir_ / c.output); // the runs above wrote out.y4m
        const outcome o = run({c.input, c.output}, piped ? (dir_ / "movie.mp4").string() : "/dev/null");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "kelvo: " + std::string(piped ? "standard input" : c.input) + ": " + c.said + "\n");
        EXPECT_EQ(o.out, "");
        if (std::string(c.output) != "-") {
            EXPECT_FALSE(fs::exists(dir_ / c.output));
        }
    }
    // The same bytes as raw frames, when asked for: 512 bytes are 512 / 6 pixels, not whole frames.
    const outcome raw = run({"--format=yc48", "--size=4x2", "movie.mp4", "out.yc48"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_NE(raw.err.find("not a whole number of 4x2 yc48 frames"), std::string::npos) << raw.err;
}

// OUTPUT gets the input's format: a name that says another format is warned about, and written.
TEST_F(KelvoProgram, OutputNamedForAnotherFormatIsWarnedAbout)
{
    write_file(dir_ / "in.y4m", y4m_clip(4, 2, 3));
    write_file(dir_ / "in.yc48", std::string(4 * 2 * 6 * 3, '\x10'));
    struct name_case {
        std::vector<std::string> input;
        const char* output;
        const char* warning; // empty: none
    };
    const name_case cases[] = {
        {{"in.y4m"}, "out.mkv",
         "kelvo: warning: out.mkv gets a Y4M stream whatever its name says: kelvo writes its input's format (for "
         "another, pipe it into ffmpeg: kelvo INPUT - | ffmpeg -i - out.mkv)\n"},
        {{"in.y4m"}, "OUT.MP4", "kelvo: warning: OUT.MP4 gets a Y4M stream"},
        {{"in.y4m"}, "out.y4m", ""},
        {{"in.y4m"}, "out.Y4M", ""},
        {{"in.y4m"}, "out", ""},
        {{"--format", "yc48", "--size", "4x2", "in.yc48"}, "out.y4m", "kelvo: warning: out.y4m gets raw yc48 frames"},
        {{"--format", "yc48", "--size", "4x2", "in.yc48"}, "out.raw", ""},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"--strength", "6"};
        args.insert(args.end(), c.input.begin(), c.input.end());
        args.push_back(c.output);
        const outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        if (*c.warning == '\0')
            EXPECT_EQ(o.err, "");
        else
            EXPECT_EQ(o.err.rfind(c.warning, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), *c.warning ? 1 : 0) << o.err;
        EXPECT_EQ(read_file(dir_ / c.output).size(), read_file(dir_ / c.input.back()).size());
    }
    // Standard output has no name to contradict.
    const outcome piped = run({"--strength", "6", "in.y4m", "-"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.size(), read_file(dir_ / "in.y4m").size());
}

// ---- The progress line on a terminal ---------------------------------------------------------

// kelvo with standard error on a terminal `columns` wide (0: one that does not say its width),
// with COLUMNS set to `columns_variable` when not empty. Returns what the terminal received.
std::string on_terminal(const fs::path& cwd, const std::vector<std::string>& args, unsigned short columns,
                        const std::string& columns_variable = "")
{
    testing::process_streams streams;
    streams.terminal = true;
    streams.terminal_columns = columns;
    streams.cwd = cwd.string();
    const testing::process_files files{"", "", "", {columns_variable.empty() ? "COLUMNS" : "COLUMNS=" + columns_variable}};
    const testing::process_result r = testing::run_program(command(KELVO_PROGRAM, args), files, streams);
    std::string text = r.terminal;
    const int status = r.status;
    if (status != 0)
        text += "[exit status " + std::to_string(status) + "]";
    return text;
}

// Each rewrite of the line between carriage returns, and the widest.
std::size_t widest_rewrite(const std::string& terminal, std::size_t& rewrites)
{
    std::size_t widest = 0, start = 0;
    rewrites = 0;
    for (std::size_t i = 0; i <= terminal.size(); ++i) {
        if (i == terminal.size() || terminal[i] == '\r' || terminal[i] == '\n') {
            widest = std::max(widest, i - start);
            rewrites += i < terminal.size() && terminal[i] == '\r';
            start = i + 1;
        }
    }
    return widest;
}

// Many small frames make a long line ("frame 3000 of 3000, 20000.0 fps, 0:00 left"): on a narrow
// terminal it must stay narrower than the terminal, or every rewrite leaves a line behind. The
// strength is given, so that nothing but the progress line is written.
TEST_F(KelvoProgram, ProgressLineFitsTheTerminalsWidth)
{
    write_file(dir_ / "in.y4m", y4m_clip(2, 2, 3000));
    struct width_case {
        unsigned short columns;
        const char* variable;
        std::size_t room; // widest rewrite allowed
    };
    for (const width_case& c : {width_case{40, "", 39}, width_case{40, "200", 39}, width_case{0, "30", 29},
                                width_case{0, "", 79}, width_case{22, "", 21}}) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, COLUMNS=" + c.variable);
        const std::string seen = on_terminal(dir_, {"--strength=6", "in.y4m", "out.y4m"}, c.columns, c.variable);
        std::size_t rewrites = 0;
        EXPECT_LE(widest_rewrite(seen, rewrites), c.room) << seen;
        EXPECT_GE(rewrites, 2u) << seen;
        EXPECT_NE(seen.find("\rframe 3000"), std::string::npos) << seen;
        EXPECT_EQ(seen.substr(seen.size() - 2), "\r\n") << "the line is ended once, at the end";
    }
}

// The rows a terminal shows for `bytes`: a carriage return goes back to the row's start, a line
// feed to the next row, anything else is written where the cursor stands (no wrapping: the
// lines here are narrower than the terminal). `column`: where the cursor ends.
std::vector<std::string> rows_shown(const std::string& bytes, std::size_t& column)
{
    std::vector<std::string> rows(1);
    column = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else {
            std::string& row = rows.back();
            if (row.size() <= column)
                row.resize(column + 1, ' ');
            row[column++] = c;
        }
    }
    for (std::string& row : rows)
        row.erase(row.find_last_not_of(' ') + 1);
    return rows;
}

// In a pipeline the other programs write to kelvo's terminal too: here, while kelvo waits for
// the rest of its input, a message of a line, then a line of another program's own progress
// (back to the row's start, no line end). What they wrote stays readable, and kelvo's line ends the
// run whole, on a row of its own with nothing of theirs left on it, the cursor on a fresh row.
TEST_F(KelvoProgram, ProgressLineEndsCleanlyBesideOtherProgramsOutput)
{
    const std::string clip = y4m_clip(8, 8, 400);
    const std::size_t header = clip.find('\n') + 1, frame = 6 + 3 * 8 * 8;
    write_file(dir_ / "first.y4m", clip.substr(0, header + 40 * frame));
    write_file(dir_ / "rest.y4m", clip.substr(header + 40 * frame));
    const std::string theirs(70, '=');
    const std::string script = "{ cat first.y4m; sleep 0.5; printf 'another program: a message\\n' >&2; "
                               "sleep 0.3; printf '\\r%s' '" + theirs + "' >&2; sleep 0.3; cat rest.y4m; } | '" +
                               std::string(KELVO_PROGRAM) + "' --strength=6 - out.y4m";
    testing::process_streams streams;
    streams.terminal = true;
    streams.terminal_columns = 80;
    streams.cwd = dir_.string();
    const testing::process_result r = testing::run_program({"/bin/sh", "-c", script}, {"", "", "", {"COLUMNS"}}, streams);
    ASSERT_EQ(r.status, 0) << r.terminal;
    std::size_t column = 0;
    const std::vector<std::string> rows = rows_shown(r.terminal, column);
    std::string shown;
    for (const std::string& row : rows)
        shown += "|" + row + "|\n";
    EXPECT_EQ(column, 0u) << shown;
    ASSERT_GE(rows.size(), 2u) << shown;
    EXPECT_EQ(rows.back(), "") << shown;
    const std::string& last = rows[rows.size() - 2];
    EXPECT_TRUE(last.starts_with("frame 400, ") && last.ends_with(" in all") && last.find('=') == std::string::npos)
        << shown;
    EXPECT_NE(shown.find("another program: a message|"), std::string::npos) << shown;
    EXPECT_EQ(read_file(dir_ / "out.y4m").size(), clip.size());
}

} // namespace
} // namespace kelvo
