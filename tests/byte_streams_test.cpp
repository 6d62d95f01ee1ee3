// kelvo's input and output files: peeking without consuming, large reads and writes, and the
// system's reasons for failures.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_folder.h"

#include "kelvo/streams/byte_streams.h"
#include "kelvo/system/system_files.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

class byte_streams_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testing::fresh_test_folder(KELVO_TEST_FILES);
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

std::string read_rest(streams::input_source& in)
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
    const std::string data = pattern(system::io_buffer_bytes * 2 + 123);
    put_file(file("in"), data);
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{10}, system::io_buffer_bytes + 5, data.size() + 1}) {
        streams::input_source in(file("in"));
        EXPECT_EQ(in.peek(n), std::string_view(data).substr(0, n)) << n;
        EXPECT_EQ(in.peek(n), std::string_view(data).substr(0, n)) << "again, " << n;
        EXPECT_EQ(read_rest(in), data) << n;
        EXPECT_EQ(in.peek(4), "") << "at the end";
    }
    // After part has been read, from where reading stands.
    streams::input_source in(file("in"));
    char head[5];
    ASSERT_EQ(in.stream().rdbuf()->sgetn(head, 5), 5);
    EXPECT_EQ(in.peek(4), data.substr(5, 4));
    EXPECT_EQ(in.regular_size(), data.size());
}

// However long OUTPUT's name, the temporary's fits one file name (255 bytes), cut between
// characters, never inside one.
TEST_F(byte_streams_test, temporary_names_fit_beside_the_longest_names)
{
    const std::string japanese_250 = [] {
        std::string s;
        while (s.size() + 3 <= 250)
            s += "映"; // three bytes
        return s + "ab.y4";
    }();
    struct name_case {
        std::string target;
        std::string expected; // empty: only the length and the cut are checked
    };
    const name_case cases[] = {
        {"out.y4m", "out.y4m.kelvo-42.tmp"},
        {"dir/sub/out.y4m", "dir/sub/out.y4m.kelvo-42.tmp"},
        {std::string(255, 'x'), std::string(255 - 13, 'x') + ".kelvo-42.tmp"},
        {"dir/" + std::string(250, 'y'), "dir/" + std::string(255 - 13, 'y') + ".kelvo-42.tmp"},
        {japanese_250, ""},
    };
    for (const name_case& c : cases) {
        const std::string name = system::temporary_name(c.target, 0, 42);
        const std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
        EXPECT_LE(base.size(), 255u) << c.target;
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected);
        }
        EXPECT_EQ(c.target.compare(0, name.size() - 13, name, 0, name.size() - 13), 0) << "a prefix of the target";
        // What is kept of a multi-byte name ends at a character's end.
        const std::string kept = name.substr(0, name.size() - 13);
        EXPECT_TRUE(kept.empty() || (static_cast<unsigned char>(c.target[kept.size()]) & 0xC0) != 0x80 ||
                    kept.size() == c.target.size())
            << "cut inside a character";
    }
    EXPECT_EQ(system::temporary_name("out", 3, 42), "out.kelvo-42-3.tmp");

    // Made and installed under such a name, in a real folder.
    const std::string target = file(std::string(255, 'z'));
    system::output_plan plan;
    plan.target = target;
    system::temporary t = system::create_named_temporary(plan);
    ASSERT_GE(t.fd, 0) << std::strerror(errno);
    EXPECT_EQ(system::install_temporary(t), "");
    EXPECT_TRUE(fs::exists(target));
}

#if !defined(_WIN32)
// The named temporary (Windows', and Linux's where /proc or the file system refuses the unnamed
// one) in a child with every signal at its default action but SIGHUP ignored, as under nohup:
// every signal that ends the run removes it; the ignored one stays ignored.
TEST_F(byte_streams_test, the_named_temporary_goes_with_every_signal_that_ends_the_run)
{
    const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2,  SIGALRM, SIGPIPE,
                           SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGRTMIN, SIGRTMAX};
    for (const int sig : signals) {
        const bool ignored = sig == SIGHUP;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            for (int s = 1; s < NSIG; ++s)
                signal(s, SIG_DFL);
            if (ignored)
                signal(SIGHUP, SIG_IGN);
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            system::output_plan plan;
            plan.target = file("out.y4m");
            const system::temporary t = system::create_named_temporary(plan);
            const char said = t.fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &said, 1) != 1)
                _exit(3);
            for (;;)
                pause();
        }
        close(ready[1]);
        char said = 0;
        ASSERT_EQ(read(ready[0], &said, 1), 1);
        close(ready[0]);
        EXPECT_EQ(said, 'y');
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "the temporary is there";
        kill(pid, sig);
        if (ignored) {
            usleep(100000);
            int status = 0;
            EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << strsignal(sig) << " was ignored when it started";
            kill(pid, SIGTERM);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const int ended_by = ignored ? SIGTERM : sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ended_by) << strsignal(sig) << ": status " << status;
        EXPECT_TRUE(fs::is_empty(dir)) << strsignal(sig) << " left the temporary";
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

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
        streams::input_source in("/dev/fd/" + std::to_string(ends[0]));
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
        streams::input_source in(file("in"));
        streams::output_target out(file("out"));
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
