// kelvo on Y4M streams, run as a program: unchanged frames come back byte for byte, the filtered
// result is the raw path's, faults end the run with one line and no file, pipes stream through a
// bounded window, and the progress line shows only on a terminal.
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"
#include "tests/colour_spaces.h"
#include "tests/file_contents.h"
#include "tests/process_runner.h"
#include "tests/test_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// ---- Running kelvo ----------------------------------------------------------------------------

struct outcome {
    int status = -1;
    std::string out; // standard output, when captured
    std::string err;
    long peak_kib = 0; // resident peak of the child
};

void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0 && errno != EINTR)
            return; // the reader went away
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

std::vector<std::string> kelvo_with(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{KELVO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs kelvo with `args`. Standard input: the file `in_file`, or a pipe fed by `feed` (which
// writes to the fd it is given), or nothing. Standard output and error are captured through pipes.
outcome run_kelvo(const std::vector<std::string>& args, const std::string& in_file = "",
                  const std::function<void(int)>& feed = nullptr, bool keep_out = true)
{
    testing::process_streams streams;
    streams.feed = feed;
    streams.capture = true;
    streams.keep_out = keep_out;
    const testing::process_result r = testing::run_program(kelvo_with(args), {in_file, "", ""}, streams);
    return {r.status, r.out, r.err, r.peak_kib};
}

using testing::read_file;
using testing::write_file;

class KelvoY4m : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testing::fresh_test_folder(KELVO_TEST_FILES);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// ---- Clips ------------------------------------------------------------------------------------

// A still picture with noise on every frame, in any format, as stream bytes.
std::string noisy_clip(const std::string& header, int frames, std::uint32_t seed, bool identical = false)
{
    const streams::y4m::format fmt = streams::y4m::parse_header(header);
    std::ostringstream out;
    streams::y4m::writer w(out, fmt);
    std::mt19937 rng(seed);
    streams::y4m::frame still, f;
    still.resize(fmt.frame_bytes());
    f.resize(fmt.frame_bytes());
    const std::size_t samples = fmt.frame_bytes() / fmt.sample_bytes();
    const std::uint32_t max = fmt.max_code();
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint32_t v = rng() % (max + 1);
        if (fmt.depth > 8)
            still.words()[i] = static_cast<std::uint16_t>(v);
        else
            still.data()[i] = static_cast<unsigned char>(v);
    }
    const std::int32_t noise = static_cast<std::int32_t>(max / 64);
    std::uniform_int_distribution<std::int32_t> jitter(-noise, noise);
    for (int n = 0; n < frames; ++n) {
        for (std::size_t i = 0; i < samples; ++i) {
            const std::int32_t base = fmt.depth > 8 ? still.words()[i] : still.data()[i];
            const std::int32_t v = identical ? base : std::clamp<std::int32_t>(base + jitter(rng), 0, static_cast<std::int32_t>(max));
            if (fmt.depth > 8)
                f.words()[i] = static_cast<std::uint16_t>(v);
            else
                f.data()[i] = static_cast<unsigned char>(v);
        }
        w.write(f);
    }
    return out.str();
}

// ---- Tests ------------------------------------------------------------------------------------

using testing::every_colour_space;

TEST_F(KelvoY4m, IdenticalFramesPassThroughUntouchedInEveryFormat)
{
    for (const char* cs : every_colour_space) {
        SCOPED_TRACE(cs);
        const std::string clip = noisy_clip(std::string("YUV4MPEG2 W7 H5 F25:1 It A4:3 C") + cs, 4, 11, true);
        write_file(dir_ / "in.y4m", clip);
        const outcome o = run_kelvo({(dir_ / "in.y4m").string(), (dir_ / "out.y4m").string()});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(read_file(dir_ / "out.y4m"), clip);
    }
}

TEST_F(KelvoY4m, IdenticalFramesPassThroughUntouchedAtAnyStrengthAndRange)
{
    for (const char* cs : {"420jpeg", "444p16"}) {
        const std::string clip = noisy_clip(std::string("YUV4MPEG2 W33 H9 C") + cs, 9, 12, true);
        write_file(dir_ / "in.y4m", clip);
        for (const char* strength : {"0", "6", "31"}) {
            for (const char* range : {"1", "3", "7"}) {
                SCOPED_TRACE(std::string(cs) + " strength " + strength + " range " + range);
                const outcome o = run_kelvo({"--strength", strength, "--range", range,
                                             (dir_ / "in.y4m").string(), (dir_ / "out.y4m").string()});
                ASSERT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(read_file(dir_ / "out.y4m"), clip);
            }
        }
    }
}

// The Y4M path must be the raw path with the conversions around it, frame for frame: converted to
// yc48 here, filtered by kelvo as raw frames, and brought back here with each frame's own source.
TEST_F(KelvoY4m, FilteredFramesAreTheRawPathsThroughTheConversion)
{
    for (const char* header : {"YUV4MPEG2 W9 H7 F25:1 C420jpeg", "YUV4MPEG2 W16 H6 C444p16 XCOLORRANGE=FULL",
                               "YUV4MPEG2 W10 H3 C422p10"}) {
        SCOPED_TRACE(header);
        const std::string clip = noisy_clip(header, 12, 13);
        write_file(dir_ / "in.y4m", clip);
        const outcome o = run_kelvo({"--strength", "4", (dir_ / "in.y4m").string(), (dir_ / "out.y4m").string()});
        ASSERT_EQ(o.status, 0) << o.err;

        std::istringstream in(clip);
        streams::y4m::reader r(in);
        const streams::y4m::yc_converter conv(r.format());
        const std::size_t pixels = static_cast<std::size_t>(r.format().width) * r.format().height;
        std::vector<streams::y4m::frame> sources;
        std::string raw;
        for (streams::y4m::frame f; r.read(f);) {
            std::vector<PIXEL_YC> picture(pixels);
            conv.to_yc(f, picture.data(), r.format().width);
            raw.append(reinterpret_cast<const char*>(picture.data()), pixels * sizeof(PIXEL_YC));
            sources.push_back(f);
        }
        write_file(dir_ / "in.yc48", raw);
        const std::string size = std::to_string(r.format().width) + "x" + std::to_string(r.format().height);
        const outcome raw_run = run_kelvo({"--strength", "4", "--format", "yc48", "--size", size,
                                           (dir_ / "in.yc48").string(), (dir_ / "out.yc48").string()});
        ASSERT_EQ(raw_run.status, 0) << raw_run.err;
        const std::string filtered = read_file(dir_ / "out.yc48");
        ASSERT_EQ(filtered.size(), raw.size());
        EXPECT_NE(filtered, raw) << "the clip's noise should have been smoothed";

        std::ostringstream expected;
        streams::y4m::writer w(expected, r.format());
        for (std::size_t n = 0; n < sources.size(); ++n) {
            streams::y4m::frame out;
            conv.from_yc(reinterpret_cast<const PIXEL_YC*>(filtered.data()) + n * pixels, r.format().width, sources[n], out);
            w.write(out);
        }
        EXPECT_EQ(read_file(dir_ / "out.y4m"), expected.str());
    }
}

struct bad_input {
    std::string bytes;
    std::string message; // after "kelvo: <input>: "
};

TEST_F(KelvoY4m, BadInputEndsWithOneLineAndNoOutputFile)
{
    const std::string good = noisy_clip("YUV4MPEG2 W4 H2 C444", 6, 3); // frames of 6 + 24 bytes
    const bad_input cases[] = {
        {"YUV4MPEG2 W4 H2", "Y4M header: truncated (the stream ends inside it)"},
        {"YUV4MPEG2 W4 H2 C420p11\nFRAME\n", "Y4M header: unsupported colour space 'C420p11'"},
        {"YUV4MPEG2 W99999 H2\n", "Y4M header: width 99999 is out of range (1 to 16384)"},
        {"YUV4MPEG2 W16384 H16000\n", "Y4M header: frame size 16384x16000 is too large (at most 33554432 pixels)"},
        {good.substr(0, 21 + 2 * 30) + "FRAMF\n" + good.substr(21 + 2 * 30 + 6),
         "Y4M frame 2: frame header 'FRAMF' does not begin with 'FRAME'"},
        {good.substr(0, 21 + 3 * 30 + 10), "Y4M frame 3: truncated: 4 of 24 bytes"},
        // The pipe that makes Y4M of it follows, with the names (the program's test holds its words).
        {"GIF89a", "not a Y4M stream, which is what kelvo reads; convert it with ffmpeg: ffmpeg "},
    };
    ASSERT_EQ(good.substr(0, 21), "YUV4MPEG2 W4 H2 C444\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path in = dir_ / "bad.y4m";
        write_file(in, c.bytes);
        const outcome o = run_kelvo({in.string(), (dir_ / "out.y4m").string()});
        EXPECT_EQ(o.status, 1);
        const auto expect_said = [&](const std::string& err, const std::string& output) {
            const std::string line = "kelvo: " + in.string() + ": " + c.message;
            if (c.message.ends_with("ffmpeg ")) // a command follows, ending in OUTPUT's name
                EXPECT_TRUE(err.starts_with(line) && err.ends_with(" | kelvo - " + output + "\n")) << err;
            else
                EXPECT_EQ(err, line + "\n");
        };
        expect_said(o.err, (dir_ / "out.y4m").string());
        EXPECT_FALSE(fs::exists(dir_ / "out.y4m"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a file was left behind";
        // To standard output the run stops at the fault, with the same one line.
        const outcome piped = run_kelvo({in.string(), "-"});
        EXPECT_EQ(piped.status, 1);
        expect_said(piped.err, "-");
        EXPECT_LE(piped.out.size(), good.size());
    }
}

// From a pipe and to a pipe: a clip far longer than the widest window, written a little at a time.
TEST_F(KelvoY4m, StreamsFromAndToPipes)
{
    const std::string clip = noisy_clip("YUV4MPEG2 W21 H11 F30000:1001 Ib A10:11 C420mpeg2", 48, 17);
    write_file(dir_ / "in.y4m", clip);
    const outcome from_file = run_kelvo({"--range", "7", (dir_ / "in.y4m").string(), (dir_ / "out.y4m").string()});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    const std::string expected = read_file(dir_ / "out.y4m");
    ASSERT_EQ(expected.size(), clip.size());

    const outcome piped = run_kelvo({"--range", "7", "-", "-"}, "", [&](int fd) {
        for (std::size_t at = 0; at < clip.size(); at += 1000)
            write_all(fd, clip.substr(at, 1000));
    });
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, expected);
    // Auto reads ahead on a pipe as on a file, and decides the same.
    EXPECT_EQ(piped.err, from_file.err);
    EXPECT_EQ(piped.err.rfind("kelvo: strength ", 0), 0u) << piped.err;
}

// Auto measures a file where its frames lie only where their places follow from its length: a file
// whose frame line carries parameters as long as a frame (so that its length still divides into
// plain frames) is found out at the first place sampled that is not a frame, and measured as a
// pipe of it is, with the same bytes and the same line.
TEST_F(KelvoY4m, AFileWhoseFramesAreNotWhereItsLengthSaysIsMeasuredAsAPipe)
{
    std::string clip = noisy_clip("YUV4MPEG2 W21 H11 F25:1 C420mpeg2", 40, 23);
    const std::size_t header = clip.find('\n') + 1;
    const std::size_t stride = 6 + 21 * 11 + 2 * 11 * 6;
    // Frame 3's line: "FRAME" and parameters of one frame's length, then its samples as before.
    clip.insert(header + 3 * stride + 5, " X" + std::string(stride - 2, 'x'));
    write_file(dir_ / "in.y4m", clip);
    const outcome from_file = run_kelvo({"--range", "3", (dir_ / "in.y4m").string(), "-"});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    const outcome piped = run_kelvo({"--range", "3", "-", "-"}, "", [&](int fd) { write_all(fd, clip); });
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(from_file.out, piped.out);
    EXPECT_EQ(from_file.err, piped.err);
    EXPECT_EQ(from_file.err.rfind("kelvo: strength ", 0), 0u) << from_file.err;
    EXPECT_NE(from_file.err.find("measured on 24 pairs of frames spread over the clip's 40 frames"), std::string::npos)
        << from_file.err;
    EXPECT_EQ(from_file.out.size(), clip.size());
}

// Frames of a MiB and more are mapped from a regular file (standard input too, when it is one)
// rather than copied: the output is the piped run's, byte for byte, with 8-bit samples and with
// 16-bit ones at even offsets in the file (mapped) and at odd ones (copied from the mapping).
TEST_F(KelvoY4m, FramesMappedFromAFileGiveThePipedRunsBytes)
{
    struct big_clip {
        const char* header;
        bool odd; // the frames' samples start at odd offsets in the file
    };
    for (const big_clip& c : {big_clip{"YUV4MPEG2 W1024 H683 F25:1 C420jpeg", false},
                              big_clip{"YUV4MPEG2 W448 H400 F25:1 C444p16", false},
                              big_clip{"YUV4MPEG2 W1000 H180 F25:1 C444p16", true}}) {
        SCOPED_TRACE(c.header);
        const std::string clip = noisy_clip(c.header, 6, 23);
        ASSERT_GE(streams::y4m::parse_header(c.header).frame_bytes(), std::size_t{1} << 20) << "too small to be mapped";
        ASSERT_EQ((clip.find('\n') + 1 + 6) % 2 == 1, c.odd);
        write_file(dir_ / "in.y4m", clip);
        const std::vector<std::string> settings = {"--range", "2", "--strength", "7", "--threads", "2"};
        auto with = [&](std::vector<std::string> more) {
            more.insert(more.begin(), settings.begin(), settings.end());
            return more;
        };
        const outcome piped = run_kelvo(with({"-", "-"}), "", [&](int fd) { write_all(fd, clip); });
        ASSERT_EQ(piped.status, 0) << piped.err;
        ASSERT_EQ(piped.out.size(), clip.size());
        const outcome from_file = run_kelvo(with({(dir_ / "in.y4m").string(), "-"}));
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_TRUE(from_file.out == piped.out) << "from the file";
        const outcome redirected = run_kelvo(with({"-", "-"}), (dir_ / "in.y4m").string());
        EXPECT_TRUE(redirected.out == piped.out) << "standard input from the file";
        const outcome whole = run_kelvo(with({"--whole-frames", (dir_ / "in.y4m").string(), "-"}));
        EXPECT_TRUE(whole.out == piped.out) << "whole frames from the file";
    }
}

// The end of the last frame of `path` that process `pid` holds mapped (its mappings of the file
// end on the page after it), or 0 when it holds none; frames of `each` bytes follow `header` bytes.
std::uint64_t last_mapped_frame_end(pid_t pid, const std::string& path, std::uint64_t header, std::uint64_t each,
                                    int& mapped)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    std::uint64_t last = 0;
    mapped = 0;
    while (std::getline(maps, line)) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        std::istringstream fields(line);
        std::string range, perms, offset;
        fields >> range >> perms >> offset;
        const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t stop = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        const std::uint64_t end = std::stoull(offset, nullptr, 16) + (stop - start);
        ++mapped;
        last = std::max(last, header + (end - header) / each * each);
    }
    return last;
}

// A mapped input that becomes shorter while kelvo reads it (as a user's script might cut it, or a
// writer replace it): stopped once it holds a few frames mapped, the file cut, then continued. The
// run must fail with one line naming the input and why, exit status 1 and no output, whatever the
// threads and wherever the cut falls: at the first frame (the workers fault on pages past the new
// end: SIGBUS), a little before the end of the last frame mapped (its last page still holds the
// new end, so the missing bytes read as zeros: no fault at all), or exactly where it ends (a clip
// of fewer frames, as far as reading can tell). Before, the last two succeeded with part of the
// clip, and SIGBUS was said once per faulting thread, the run then ending by it (a core).
TEST_F(KelvoY4m, AnInputThatShrinksWhileMappedEndsTheRunWithItsReason)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own SIGBUS handler reports the fault instead";
#endif
    const std::string header = "YUV4MPEG2 W448 H400 F25:1 C444p16";
    const std::string clip = noisy_clip(header, 60, 29);
    const std::uint64_t each = streams::y4m::parse_header(header).frame_bytes() + 6;
    const fs::path in = dir_ / "in.y4m", out = dir_ / "out.y4m";
    // past_the_segment: a run of --frames 0:30 reads frames 0 to 36 alone; a cut at frame 50 leaves
    // it whole, and it succeeds.
    enum class cut { first_frame, before_last_mapped_end, at_last_mapped_end, past_the_segment };
    struct shrink_case {
        const char* threads;
        cut where;
    };
    const shrink_case cases[] = {{"1", cut::first_frame}, {"5", cut::first_frame}, {"2", cut::before_last_mapped_end},
                                 {"5", cut::before_last_mapped_end}, {"2", cut::at_last_mapped_end},
                                 {"2", cut::past_the_segment}};
    for (const shrink_case& c : cases) {
        SCOPED_TRACE(std::string("--threads ") + c.threads + ", cut " +
                     (c.where == cut::first_frame              ? "at the first frame"
                      : c.where == cut::before_last_mapped_end ? "100 bytes before the last mapped frame's end"
                      : c.where == cut::at_last_mapped_end     ? "at the last mapped frame's end"
                                                               : "past the frames of --frames 0:30"));
        const bool segment = c.where == cut::past_the_segment;
        write_file(in, clip);
        std::vector<std::string> args = {"--quiet", "--threads", c.threads, "--range", "7", "--strength", "6"};
        if (segment)
            args.insert(args.end(), {"--frames", "0:30"});
        args.insert(args.end(), {in.string(), out.string()});
        testing::process_streams streams;
        streams.capture = true;
        testing::child_process kelvo(kelvo_with(args), {}, streams);
        const pid_t pid = kelvo.pid();
        // Stopped (for certain, before its mappings are read) once it holds three frames mapped.
        bool stopped = false;
        std::uint64_t last_end = 0;
        for (int i = 0; i < 20000 && !stopped; ++i) {
            int mapped = 0;
            last_mapped_frame_end(pid, in.string(), header.size() + 1, each, mapped);
            if (mapped >= 3 && kill(pid, SIGSTOP) == 0) {
                int status = 0;
                stopped = waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
                last_end = last_mapped_frame_end(pid, in.string(), header.size() + 1, each, mapped);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        ASSERT_TRUE(stopped) << "kelvo never held three frames mapped";
        ASSERT_GT(last_end, header.size() + 1 + each) << "no whole frame mapped";
        const std::uint64_t length = c.where == cut::first_frame              ? header.size() + 1 + 6
                                     : c.where == cut::before_last_mapped_end ? last_end - 100
                                     : c.where == cut::at_last_mapped_end     ? last_end
                                                                              : header.size() + 1 + 50 * each;
        ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(length)), 0);
        kill(pid, SIGCONT);
        const testing::process_result ended = kelvo.wait();
        const std::string& err = ended.err;
        if (segment) {
            EXPECT_TRUE(ended.ended_by == 0 && ended.status == 0) << "status " << ended.status << ", said: " << err;
            EXPECT_EQ(err, "");
            EXPECT_EQ(fs::file_size(out), header.size() + 1 + 30 * each);
            fs::remove(out);
            continue;
        }
        EXPECT_TRUE(ended.ended_by == 0 && ended.status == 1) << "status " << ended.status << ", said: " << err;
        const std::string cut_line = "kelvo: cannot read " + in.string() + ": it became shorter while kelvo was reading it";
        const bool read_its_end = err.rfind("kelvo: " + in.string() + ": Y4M frame ", 0) == 0 &&
                                  err.find(": truncated") != std::string::npos;
        EXPECT_TRUE(err == cut_line + "\n" || err == cut_line + " (Bus error)\n" || read_its_end) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a file was left behind";
    }
}

// Resident memory must not grow with the clip: a clip 15 times longer peaks at the same size.
TEST_F(KelvoY4m, ResidentMemoryStaysFlatOverALongStreamedClip)
{
    const std::string header = "YUV4MPEG2 W320 H240 F25:1 C420jpeg";
    const std::string clip = noisy_clip(header, 30, 19);
    const std::string head = header + "\n";
    const std::string frames = clip.substr(head.size());
    // Two workers, whatever the machine: each holds a module instance and buffers of its own.
    auto run_frames = [&](int repeat) {
        return run_kelvo({"--range", "7", "--threads", "2", "-", "-"}, "", [&](int fd) {
            write_all(fd, head);
            for (int i = 0; i < repeat; ++i)
                write_all(fd, frames);
        }, false);
    };
    const outcome short_run = run_frames(4);    // 120 frames
    const outcome long_run = run_frames(30);    // 900 frames
    ASSERT_EQ(short_run.status, 0) << short_run.err;
    ASSERT_EQ(long_run.status, 0) << long_run.err;
    // One frame held costs 320 x 240 x 6 bytes of pixels and 115 KiB of samples: about 560 KiB.
    EXPECT_LT(long_run.peak_kib, short_run.peak_kib + 2048)
        << "short " << short_run.peak_kib << " KiB, long " << long_run.peak_kib << " KiB";
    // The window of 15 frames and what goes with it (the I/O buffers, a sanitizer's own overhead),
    // well below a clip's worth (120 frames: 66 MiB). Under the sanitizer the run itself is about
    // 15 MiB before it reads a frame, and each instance of the AVX2 module, whose kernels are
    // unrolled per range, about 4 MiB more: with two workers the run peaks at about 32 MiB.
#if !defined(__SANITIZE_THREAD__) // whose shadow memory, several times what the run touches, is counted too
    EXPECT_LT(short_run.peak_kib, 40 * 1024);
#endif
}

// Runs kelvo with standard error on a terminal and standard output to nothing; standard input is
// in_file, or a pipe that in_file is fed into.
std::string stderr_on_terminal(const std::vector<std::string>& args, const std::string& in_file, bool piped = false)
{
    testing::process_streams streams;
    streams.terminal = true;
    if (piped)
        streams.feed = [&in_file](int fd) { write_all(fd, read_file(in_file)); };
    const testing::process_result r = testing::run_program(kelvo_with(args), {piped ? "" : in_file, "", ""}, streams);
    std::string text = r.terminal;
    if (r.status != 0)
        text += "[exit status " + std::to_string(r.status) + "]";
    return text;
}

TEST_F(KelvoY4m, ProgressShowsOnlyOnATerminal)
{
    const std::string clip = noisy_clip("YUV4MPEG2 W16 H16 C420jpeg", 5, 23);
    write_file(dir_ / "in.y4m", clip);
    const std::string in = (dir_ / "in.y4m").string();

    // At the module's default strength, so auto says nothing.
    const std::string known = stderr_on_terminal({"--strength", "default", in, (dir_ / "a.y4m").string()}, in);
    EXPECT_NE(known.find("\rframe 5 of 5, "), std::string::npos) << known;
    EXPECT_NE(known.find(" fps, 0:00 left"), std::string::npos) << known;
    EXPECT_EQ(known.back(), '\n') << "the line must be ended for what follows";

    // Standard input from a file has a known length too; from a pipe it has none.
    const std::string redirected = stderr_on_terminal({"--strength", "default", "-", (dir_ / "e.y4m").string()}, in);
    EXPECT_NE(redirected.find("\rframe 5 of 5, "), std::string::npos) << redirected;
    const std::string unknown = stderr_on_terminal({"--strength", "default", "-", (dir_ / "b.y4m").string()}, in, true);
    EXPECT_NE(unknown.find("\rframe 5, "), std::string::npos) << unknown;
    EXPECT_EQ(unknown.find(" of "), std::string::npos) << unknown;

    EXPECT_EQ(stderr_on_terminal({"--quiet", in, (dir_ / "c.y4m").string()}, in), "");

    // Not a terminal: nothing.
    const outcome piped = run_kelvo({"--strength", "default", in, (dir_ / "d.y4m").string()});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(read_file(dir_ / "d.y4m"), read_file(dir_ / "a.y4m"));
}

} // namespace
} // namespace kelvo
