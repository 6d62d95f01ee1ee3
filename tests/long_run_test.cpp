// A night's batch in small: kelvo streams tens of thousands of frames through pipes; every frame
// must come out, equal to the plain kernel's result, while its resident memory stays flat.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/plain_reference.h"
#include "tests/process_runner.h"


namespace kelvo {
namespace {

// At six bytes a pixel a frame is 64 x 36 x 6 = 13,824 bytes, so the whole clip is about 276 MB,
// far more than pipes can hold.
constexpr std::int32_t width = 64, height = 36, frames = 20000, range = 3, strength = 6;
constexpr std::size_t pixels = static_cast<std::size_t>(width) * height;

// Frame n: a still picture with a small flicker, and a block that moves across it.
void make_frame(std::int32_t n, std::vector<PIXEL_YC>& out)
{
    out.resize(pixels);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x) {
            // The noise depends on n and the pixel's position alone, so the feed and the checking
            // loop can each make frame n for themselves and get the same bytes.
            std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u ^ static_cast<std::uint32_t>(y * width + x) * 40503u;
            h ^= h >> 13;
            // Four columns over the full height, one column further left each frame: columns 0 to
            // 3 in frame 0, then 63, 0, 1 and 2 in frame 1.
            const bool moving = ((x + n) % width) < 4;
            const std::int16_t base = static_cast<std::int16_t>(moving ? 3500 : 200 + 100 * y + 20 * x);
            out[y * width + x] = {static_cast<std::int16_t>(base + static_cast<std::int16_t>(h % 9) - 4),
                                  static_cast<std::int16_t>(static_cast<std::int16_t>(h % 5) - 2 - 300),
                                  static_cast<std::int16_t>(static_cast<std::int16_t>((h >> 8) % 5) - 2 + 150)};
        }
}

// The value of a "Name:" line in the process's status file; stol skips the blanks before the
// number and stops at the unit. Gives -1 when the file or the line is absent.
long resident_kib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// A pipe may hand over less than a frame at a time, so this reads on until the frame is full. End
// of stream or an error gives false, even inside a frame, so a cut-off last frame is not counted.
bool read_all(int fd, void* data, std::size_t bytes)
{
    auto* p = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = read(fd, p, bytes);
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// FNV-1a, carried on from h, so that one sum can run over all frames in order.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        h = (h ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    return h;
}

TEST(long_run, every_frame_comes_out_and_memory_stays_flat)
{
    // If kelvo exits early, the write then fails and ends the feed instead of killing the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Two workers, whatever the machine: each holds a module instance and buffers of its own, which
    // a worker first called late in the run would add then.
    const std::vector<std::string> argv = {KELVO_PROGRAM, "--quiet", "--format", "yc48", "--size", size,
                                           "--strength", std::to_string(strength), "--range", std::to_string(range),
                                           "--threads", "2", "-", "-"};
    testing::process_streams streams;
    streams.piped_out = true;
    streams.feed = [](int fd) {
        std::vector<PIXEL_YC> f;
        for (std::int32_t n = 0; n < frames; ++n) {
            make_frame(n, f);
            if (write(fd, f.data(), pixels * sizeof(PIXEL_YC)) != static_cast<ssize_t>(pixels * sizeof(PIXEL_YC)))
                break;
        }
    };
    testing::child_process kelvo(argv, {}, streams);
    const pid_t pid = kelvo.pid();
    ASSERT_GT(pid, 0);

    std::vector<recip_pair> recip(recip_max_weight + 2);
    build_recip_table(recip.data(), recip.size());
    kernel_constants k = initial_kernel_constants;
    k.strength_shift = strength;
    std::deque<std::vector<PIXEL_YC>> window; // frames n - range .. n + range, clamped at the clip's ends
    std::vector<PIXEL_YC> f, out(pixels), expected(pixels);
    // Clamping repeats the end frames: the first window holds frames 0, 0, 0, 0, 1, 2, 3. The
    // frame is returned as a copy because f is overwritten by the next call.
    auto input = [&](std::int32_t m) { make_frame(std::clamp(m, 0, frames - 1), f); return f; };
    for (std::int32_t m = -range; m <= range; ++m)
        window.push_back(input(m));

    std::uint64_t got_sum = 14695981039346656037ull, expected_sum = got_sum;
    long early_kib = 0, late_kib = 0;
    std::int32_t received = 0, mismatches = 0;
    while (read_all(kelvo.out_fd(), out.data(), pixels * sizeof(PIXEL_YC))) {
        window_state st{};
        // The slots are set anew for each frame, as the window's vectors move down one place every
        // time.
        for (int i = 0; i <= 2 * range; ++i)
            st.window_frames[i] = window[i].data();
        st.geometry = {width, height, 0, expected.data()};
        reference::plain_smooth_sse(st, range, k, recip.data());
        // A wrong frame is counted and the loop goes on, so the output pipe keeps being drained.
        mismatches += std::memcmp(out.data(), expected.data(), pixels * sizeof(PIXEL_YC)) != 0;
        got_sum = fnv(got_sum, out.data(), pixels * sizeof(PIXEL_YC));
        expected_sum = fnv(expected_sum, expected.data(), pixels * sizeof(PIXEL_YC));
        ++received;
        window.pop_front();
        // The new right edge: once frame 0 is checked, received is 1 and frame 4 joins the window.
        window.push_back(input(received + range));
        if (received == 2000)
            early_kib = resident_kib(pid, "VmRSS:");
        // The last 1,000 frames, about 13.8 MB, have yet to pass through the pipe, so the process
        // is still running and its status can be read.
        if (received == frames - 1000)
            late_kib = resident_kib(pid, "VmRSS:");
    }
    const testing::process_result ended = kelvo.wait();
    ASSERT_NE(ended.status, -1) << "kelvo could not be waited for";
    const long peak_kib = ended.peak_kib;
    EXPECT_EQ(ended.status, 0) << "status " << ended.status;

    // Without this count, a run that gave no frames would pass the two checks below.
    EXPECT_EQ(received, frames);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(got_sum, expected_sum);
    // Resident memory after 2,000 frames and 1,000 before the end: flat within a few pages.
    ASSERT_GT(early_kib, 0);
    // 17,000 frames lie between the two readings, so a leak of just 16 bytes a frame, about 265
    // KiB, would exceed the limit.
    EXPECT_LE(late_kib - early_kib, 256) << "early " << early_kib << " KiB, late " << late_kib << " KiB";
    std::printf("%d frames, checksum %016llx, resident %ld KiB after 2000 frames, %ld KiB near the end, peak %ld KiB\n",
                received, static_cast<unsigned long long>(got_sum), early_kib, late_kib, peak_kib);
}

} // namespace
} // namespace kelvo
