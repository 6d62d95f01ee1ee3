// kelvo's input and output files: peeking without consuming, large reads and writes, and the
// system's reasons for failures.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/kelvo/byte_streams.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

class byte_streams_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("kelvo_byte_streams_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

std::string pattern(std::size_t bytes)
{
    std::string s(bytes, '\0');
    std::mt19937 random(7);
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

void put_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_rest(input_source& in)
{
    std::string all;
    char piece[1000];
    std::streamsize n;
    while ((n = in.stream().rdbuf()->sgetn(piece, sizeof piece)) > 0)
        all.append(piece, static_cast<std::size_t>(n));
    return all;
}

TEST_F(byte_streams_test, peek_shows_what_comes_next_without_consuming_it)
{
    // Beyond the buffer's size too, and past the end of the input.
    const std::string data = pattern(io_buffer_bytes * 2 + 123);
    put_file(file("in"), data);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{10}, io_buffer_bytes + 5, data.size() + 1}) {
        input_source in(file("in"));
        EXPECT_EQ(in.peek(n), std::string_view(data).substr(0, n)) << n;
        EXPECT_EQ(in.peek(n), std::string_view(data).substr(0, n)) << "again, " << n;
        EXPECT_EQ(read_rest(in), data) << n;
        EXPECT_EQ(in.peek(4), "") << "at the end";
    }
    // After part has been read, from where reading stands.
    input_source in(file("in"));
    char head[5];
    ASSERT_EQ(in.stream().rdbuf()->sgetn(head, 5), 5);
    EXPECT_EQ(in.peek(4), data.substr(5, 4));
    EXPECT_EQ(in.regular_size(), data.size());
}

#if !defined(_WIN32)
TEST_F(byte_streams_test, peek_gathers_a_pipe_that_delivers_in_small_pieces)
{
    const std::string data = pattern(3000);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < data.size(); at += 7) {
            const std::size_t n = std::min<std::size_t>(7, data.size() - at);
            ASSERT_EQ(write(ends[1], data.data() + at, n), static_cast<ssize_t>(n));
            if (at < 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(ends[1]);
    });
    {
        input_source in("/dev/fd/" + std::to_string(ends[0]));
        EXPECT_FALSE(in.regular_size());
        EXPECT_EQ(in.peek(100), data.substr(0, 100));
        EXPECT_EQ(read_rest(in), data);
    }
    writer.join();
    close(ends[0]);
}

TEST_F(byte_streams_test, a_frame_is_read_and_written_in_large_pieces)
{
    // A frame larger than the buffers goes straight between the caller's memory and the file,
    // after what is buffered and before what follows.
    const std::string data = pattern(6'000'000);
    put_file(file("in"), data);
    {
        input_source in(file("in"));
        output_target out(file("out"));
        std::string frame(data.size(), '\0');
        ASSERT_EQ(in.stream().rdbuf()->sgetn(frame.data(), static_cast<std::streamsize>(frame.size())),
                  static_cast<std::streamsize>(frame.size()));
        out.stream().write(frame.data(), static_cast<std::streamsize>(frame.size()));
        out.stream().write("tail", 4);
        out.commit();
    }
    std::ifstream back(file("out"), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, data + "tail");
}
#endif

} // namespace
} // namespace kelvo::cli
