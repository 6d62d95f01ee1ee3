// kelvo never harms a file it was not asked to write: outputs that are devices, FIFOs, sockets,
// descriptors and links are written into rather than replaced; its own input is refused as its
// output; signals leave nothing behind; long and Unicode names work; failures say the system's
// reason. kelvo runs as a program on the real SSE module.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/system/native_names.h"
#include "tests/file_contents.h"
#include "tests/process_runner.h"
#include "tests/test_folder.h"

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::same_bytes;
using testing::write_file;

std::string utf8_of(const fs::path& path)
{
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

struct run_result {
    int status = -1;
    std::string err;
};

constexpr int frame_bytes = 8 * 4 * 6; // the clip's 8x4 yc48 frames

class kelvo_files_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testing::fresh_test_folder(KELVO_TEST_FILES);
        std::string clip(frame_bytes * 5, '\0');
        for (std::size_t i = 0; i < clip.size(); ++i)
            clip[i] = static_cast<char>((i * 37 + i / 6 * 11) % 251);
        write_file(dir / "in.yc48", clip);
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    std::string file(const std::string& name) const { return utf8_of(dir / system::utf8_path(name)); }

    // kelvo's arguments for the test clip, then `more`.
    static std::vector<std::string> kelvo_args(std::vector<std::string> more)
    {
        std::vector<std::string> args = {KELVO_EXE, "--plugin", KELVO_MODULE_SSE, "--quiet", "--format", "yc48",
                                         "--size", "8x4", "--strength", "6", "--range", "2"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    run_result run(const std::vector<std::string>& args, const std::string& in = "")
    {
        const std::string err = (dir / "stderr.txt").string();
        const int status = testing::run_process(args, {in, (dir / "stdout.txt").string(), err});
        run_result r{status, read_file(err)};
        fs::remove(dir / "stdout.txt");
        fs::remove(err);
        return r;
    }

    // What kelvo makes of the clip, written to a regular file.
    std::string expected()
    {
        if (expected_.empty()) {
            const run_result r = run(kelvo_args({file("in.yc48"), file("reference.yc48")}));
            EXPECT_EQ(r.status, 0) << r.err;
            expected_ = read_file(dir / "reference.yc48");
            fs::remove(dir / "reference.yc48");
            EXPECT_EQ(expected_.size(), std::size_t{frame_bytes * 5});
        }
        return expected_;
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(utf8_of(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;

private:
    std::string expected_;
};

// ---- Every platform ---------------------------------------------------------------------------

// A raw frame size whose bytes wrap in 32 bits once crashed the i386 and Windows builds (a
// division by zero); sizes beyond Y4M's bounds are refused on every platform.
TEST_F(kelvo_files_test, yc48_sizes_beyond_the_bounds_are_refused_and_products_never_wrap)
{
    struct size_case {
        const char* size;
        int status;
        const char* says;
    };
    const size_case cases[] = {
        {"65536x65536", 2, "a yc48 frame has at most 16384 pixels a side and 33554432 in all"},
        {"65536x10923", 2, "at most 16384 pixels a side"}, // x 6 bytes: 2^32 + 131072
        {"16385x1", 2, "at most 16384 pixels a side"},
        {"1x16385", 2, "at most 16384 pixels a side"},
        {"8192x4097", 2, "33554432 in all"},
        {"16384x16384", 2, "33554432 in all"},
        // The largest accepted: measured right, so 5 small frames are not a whole number of it.
        {"8192x4096", 1, "holds 960 bytes: not a whole number of 8192x4096 yc48 frames (201326592 bytes each)"},
        {"16384x2048", 1, "(201326592 bytes each)"},
    };
    for (const size_case& c : cases) {
        std::vector<std::string> args = {KELVO_EXE, "--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", c.size,
                                         file("in.yc48"), file("out.yc48")};
        const run_result r = run(args);
        EXPECT_EQ(r.status, c.status) << c.size << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.size << ": " << r.err;
        EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"}) << c.size;
    }
}

// Standard input is compared with OUTPUT as a named input is: `kelvo - y < y` would replace y
// with its own filtered copy while reading it.
TEST_F(kelvo_files_test, standard_input_as_the_output_is_refused)
{
    const std::string before = read_file(dir / "in.yc48");
    const run_result r = run(kelvo_args({"-", file("in.yc48")}), file("in.yc48"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the same file as INPUT"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "in.yc48"), before);
    // Another file from standard input is fine.
    EXPECT_EQ(run(kelvo_args({"-", file("out.yc48")}), file("in.yc48")).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.yc48"), expected()));
}

// Japanese and accented names for the input, the output, the trace and the module's folder.
TEST_F(kelvo_files_test, unicode_names_are_opened_as_they_are)
{
    fs::create_directories(dir / system::utf8_path("モジュール"));
    const fs::path module = dir / system::utf8_path("モジュール") / fs::path(KELVO_MODULE_SSE).filename();
    fs::copy_file(KELVO_MODULE_SSE, module);
    fs::copy_file(dir / "in.yc48", dir / system::utf8_path("café.yc48"));
    fs::copy_file(dir / "in.yc48", dir / system::utf8_path("雪の朝.yc48"));
    const std::string plugin = utf8_of(module);
    // kelvo itself in that folder too, finding the module beside it.
    const fs::path exe = dir / system::utf8_path("モジュール") / fs::path(KELVO_EXE).filename();
    fs::copy_file(KELVO_EXE, exe);
    for (const auto& [in, out] : {std::pair{"café.yc48", "résumé.yc48"}, std::pair{"雪の朝.yc48", "結果.yc48"}}) {
        std::vector<std::string> args = kelvo_args({"--trace", file(std::string("trace ") + out), file(in), file(out)});
        if (std::string(in) == "café.yc48") {
            args[2] = plugin;
        } else {
            args.erase(args.begin() + 1, args.begin() + 3); // no --plugin: the build beside it
            args[0] = utf8_of(exe);
        }
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0) << in << ": " << r.err;
        EXPECT_TRUE(same_bytes(read_file(dir / system::utf8_path(out)), expected())) << out;
        EXPECT_NE(read_file(dir / system::utf8_path(std::string("trace ") + out)).find("func_exit"), std::string::npos)
            << out;
    }
}

// ---- Windows ----------------------------------------------------------------------------------

#if defined(_WIN32)
TEST_F(kelvo_files_test, windows_devices_are_written_into)
{
    for (const char* device : {"NUL", "nul", "NUL.yc48"}) {
        const run_result r = run(kelvo_args({file("in.yc48"), device}));
        EXPECT_EQ(r.status, 0) << device << ": " << r.err;
    }
    EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"});
}
#endif

// ---- Linux ------------------------------------------------------------------------------------

#if !defined(_WIN32)

// Runs a shell script in a private mount namespace (what it mounts is seen by it alone), or
// reports why that cannot be done here.
bool private_namespace_works(std::string& why)
{
    static const int status = testing::run_process({"unshare", "-m", "--propagation", "private", "true"},
                                                    {"", "/dev/null", "/dev/null"});
    why = "no private mount namespace here (unshare -m: status " + std::to_string(status) + ")";
    return status == 0;
}

int in_private_namespace(const std::string& script, const std::string& out, const std::string& err)
{
    return testing::run_process({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, {"", out, err});
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string command(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + quoted(a);
    return line;
}

// What kelvo writes into a FIFO (opened here without waiting) or a socket (accepted here), read
// until kelvo has finished; a kelvo that never opens it leaves it empty rather than hanging.
std::string collect_while(int fd, bool listening, const std::function<bool()>& finished)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int from = listening ? -1 : fd;
    std::string bytes;
    for (;;) {
        const bool done = finished();
        if (from < 0) {
            from = accept(fd, nullptr, nullptr);
            if (from < 0 && done)
                break;
            if (from < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            fcntl(from, F_SETFL, fcntl(from, F_GETFL) | O_NONBLOCK);
        }
        char buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (done) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (from >= 0 && from != fd)
        close(from);
    close(fd);
    return bytes;
}

// kelvo run on its own thread while this one reads what it writes.
std::string collect_run(int fd, bool listening, const std::function<void()>& run)
{
    std::atomic<bool> finished{false};
    std::thread kelvo([&] {
        run();
        finished = true;
    });
    std::string bytes = collect_while(fd, listening, [&] { return finished.load(); });
    kelvo.join();
    return bytes;
}

// kelvo (argv) with every signal at its default action but `ignored` (as it may inherit them,
// unlike this process's), standard input on nothing, standard output onto `out` (nothing when
// -1) and standard error onto `err` (this process's when -1).
std::unique_ptr<testing::child_process> start_child(const std::vector<std::string>& argv,
                                                    const std::vector<int>& ignored, int out, int err)
{
    testing::process_streams streams;
    streams.default_signals = true;
    streams.ignored = ignored;
    streams.out_fd = out;
    streams.err_fd = err >= 0 ? err : 2;
    return std::make_unique<testing::child_process>(argv, testing::process_files{}, streams);
}

struct stat_result {
    bool ok = false;
    struct stat st {};
};

stat_result lstat_of(const std::string& path)
{
    stat_result r;
    r.ok = lstat(path.c_str(), &r.st) == 0;
    return r;
}

TEST_F(kelvo_files_test, devices_fifos_and_sockets_are_written_into_not_replaced)
{
    if (mknod(file("probe").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make device files here (mknod: " << std::strerror(errno) << "; needs root)";
    fs::remove(dir / "probe");
    const std::string want = expected();

    // The null and the full device, made in this folder only.
    ASSERT_EQ(mknod(file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(file("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    run_result r = run(kelvo_args({file("in.yc48"), file("null")}));
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(kelvo_args({file("in.yc48"), file("full")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + file("full") + " at frame 0: No space left on device"), std::string::npos)
        << r.err;
    for (const char* name : {"null", "full"}) {
        const stat_result s = lstat_of(file(name));
        EXPECT_TRUE(s.ok && S_ISCHR(s.st.st_mode)) << name << " is no longer a device";
    }

    // A FIFO: its reader gets the whole output, and it stays a FIFO.
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0666), 0);
    EXPECT_TRUE(same_bytes(collect_run(open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK), false,
                                       [&] { r = run(kelvo_args({file("in.yc48"), file("fifo")})); }),
                           want));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(lstat_of(file("fifo")).st.st_mode));

    // A listening socket: kelvo connects and writes.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A socket's name must be short: in a folder of its own under /tmp, linked from the test's.
    const fs::path socket_dir = fs::temp_directory_path() / ("kelvo-socket-" + std::to_string(getpid()));
    fs::create_directories(socket_dir);
    const std::string socket_path = (socket_dir / "sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    EXPECT_TRUE(same_bytes(collect_run(listener, true, [&] { r = run(kelvo_args({file("in.yc48"), socket_path})); }),
                           want));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISSOCK(lstat_of(socket_path).st.st_mode));
    fs::remove_all(socket_dir);
    EXPECT_EQ(files(), (std::vector<std::string>{"fifo", "full", "in.yc48", "null"}));
}

// Descriptors by name: /dev/fd/N and /proc/self/fd/N, /dev/stdout, and a link to one of them.
// Run in a private mount namespace with a /dev of its own, so that a kelvo that replaced
// /dev/stdout would replace only that one.
TEST_F(kelvo_files_test, descriptor_names_are_written_through_the_descriptor)
{
    std::string why;
    if (geteuid() == 0 && !private_namespace_works(why))
        GTEST_SKIP() << why;
    const std::string want = expected();
    const std::string kelvo = command(kelvo_args({file("in.yc48")}));
    std::string script = "set -e\n";
    if (geteuid() == 0)
        script += "mount -t tmpfs kelvo-test-dev /dev\nln -s /proc/self/fd /dev/fd\nln -s /proc/self/fd/1 /dev/stdout\n"
                  "mknod -m 666 /dev/null c 1 3\n";
    ASSERT_EQ(symlink("/proc/self/fd/1", file("to-stdout").c_str()), 0);
    script += kelvo + " /dev/stdout | cat > " + quoted(file("a.yc48")) + "\n" +  // a pipe
              kelvo + " /dev/stdout > " + quoted(file("b.yc48")) + "\n" +        // the shell's file
              kelvo + " /dev/fd/3 3> " + quoted(file("c.yc48")) + "\n" +
              kelvo + " /proc/self/fd/4 4> " + quoted(file("d.yc48")) + "\n" +
              kelvo + " " + quoted(file("to-stdout")) + " > " + quoted(file("e.yc48")) + "\n" +
              "ls -l /dev/stdout > " + quoted(file("dev-stdout.txt")) + "\n";
    const int status = in_private_namespace(script, file("out.txt"), file("err.txt"));
    ASSERT_EQ(status, 0) << read_file(dir / "err.txt");
    for (const char* name : {"a.yc48", "b.yc48", "c.yc48", "d.yc48", "e.yc48"})
        EXPECT_TRUE(same_bytes(read_file(dir / name), want)) << name;
    EXPECT_EQ(read_file(dir / "dev-stdout.txt").front(), 'l') << "/dev/stdout is still a link";
    EXPECT_TRUE(S_ISLNK(lstat_of(file("to-stdout")).st.st_mode));
}

// Without /proc (containers, chroots) kelvo finds its own folder, and so the builds beside it, by
// the path it was started by, and loads its workers' module copies from a private folder of its
// own that it removes at once: the default run works and leaves nothing, in TMPDIR or beside
// OUTPUT. A tmpfs over /proc in a private mount namespace (a user namespace's where not root).
TEST_F(kelvo_files_test, without_proc_the_default_run_works_and_leaves_nothing)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime reads its options and the threads it stops under /proc";
#endif
    const std::vector<std::string> unshare =
        geteuid() == 0 ? std::vector<std::string>{"unshare", "-m", "--propagation", "private"}
                       : std::vector<std::string>{"unshare", "-r", "-m", "--propagation", "private"};
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs kelvo-no-proc /proc"});
    if (const int status = testing::run_process(probe, {"", "/dev/null", "/dev/null"}); status != 0)
        GTEST_SKIP() << "cannot mount over /proc in a private mount namespace here (" << command(probe)
                     << ": status " << status << ")";
    // The default build (no --plugin) and workers of their own.
    const std::vector<std::string> args = {KELVO_EXE,  "--quiet", "--format", "yc48",      "--size", "8x4",
                                           "--strength", "6",     "--range",  "2",         "--threads", "4"};
    std::vector<std::string> reference_args = args;
    reference_args.insert(reference_args.end(), {file("in.yc48"), file("reference.yc48")});
    const run_result reference = run(reference_args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string want = read_file(dir / "reference.yc48");
    fs::remove(dir / "reference.yc48");
    fs::create_directories(dir / "tmp");
    write_file(dir / "replaced.yc48", "previous");

    std::vector<std::string> script = unshare;
    script.insert(script.end(), {"sh", "-c",
                                 "set -e\nmount -t tmpfs kelvo-no-proc /proc\ntest ! -e /proc/self\nexport TMPDIR=" +
                                     quoted(file("tmp")) + "\n" + command(args) + " " + quoted(file("in.yc48")) + " " +
                                     quoted(file("new.yc48")) + "\n" + command(args) + " " + quoted(file("in.yc48")) +
                                     " " + quoted(file("replaced.yc48")) + "\n"});
    const int status = testing::run_process(script, {"", file("out.txt"), file("err.txt")});
    EXPECT_EQ(status, 0) << read_file(dir / "err.txt");
    EXPECT_TRUE(same_bytes(read_file(dir / "new.yc48"), want));
    EXPECT_TRUE(same_bytes(read_file(dir / "replaced.yc48"), want));
    fs::remove(dir / "out.txt");
    fs::remove(dir / "err.txt");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_EQ(files(), (std::vector<std::string>{"in.yc48", "new.yc48", "replaced.yc48", "tmp"}));
}

// A link is followed to the file it names, which is replaced keeping its mode; the links stay.
TEST_F(kelvo_files_test, links_are_followed_and_the_replaced_files_mode_is_kept)
{
    const std::string want = expected();
    fs::create_directories(dir / "real");
    write_file(dir / "real" / "old.yc48", "previous");
    ASSERT_EQ(chmod(file("real/old.yc48").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real/old.yc48", file("hop.yc48").c_str()), 0);
    ASSERT_EQ(symlink("hop.yc48", file("out.yc48").c_str()), 0); // a chain of two, relative
    ASSERT_EQ(symlink("real/new.yc48", file("dangling.yc48").c_str()), 0);

    run_result r = run(kelvo_args({file("in.yc48"), file("out.yc48")}));
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(kelvo_args({file("in.yc48"), file("dangling.yc48")}));
    EXPECT_EQ(r.status, 0) << r.err;

    for (const char* link : {"out.yc48", "hop.yc48", "dangling.yc48"})
        EXPECT_TRUE(S_ISLNK(lstat_of(file(link)).st.st_mode)) << link << " is no longer a link";
    EXPECT_TRUE(same_bytes(read_file(dir / "real" / "old.yc48"), want));
    EXPECT_TRUE(same_bytes(read_file(dir / "real" / "new.yc48"), want));
    EXPECT_EQ(lstat_of(file("real/old.yc48")).st.st_mode & 07777, 0640u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "real"))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"new.yc48", "old.yc48"}));
}

// Root replacing another user's file gives the new one that user and group (and the mode), as
// `sed -i` does: owned by root, its owner could no longer read it.
TEST_F(kelvo_files_test, a_file_replaced_as_root_keeps_its_owner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file another owner (running as uid " << geteuid() << ")";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    for (const char* name : {"out.yc48", "linked.yc48"}) {
        write_file(dir / name, "previous");
        ASSERT_EQ(chown(file(name).c_str(), nobody, nogroup), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(file(name).c_str(), 0640), 0);
    }
    ASSERT_EQ(symlink("linked.yc48", file("link").c_str()), 0);
    for (const char* given : {"out.yc48", "link"}) {
        const run_result r = run(kelvo_args({file("in.yc48"), file(given)}));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const char* name : {"out.yc48", "linked.yc48"}) {
        const stat_result s = lstat_of(file(name));
        ASSERT_TRUE(s.ok) << name;
        EXPECT_EQ(s.st.st_uid, nobody) << name;
        EXPECT_EQ(s.st.st_gid, nogroup) << name;
        EXPECT_EQ(s.st.st_mode & 07777, 0640u) << name;
        EXPECT_TRUE(same_bytes(read_file(dir / name), expected())) << name;
    }
}

// Failures that name their cause: a trace that cannot be created or written says the system's
// reason, and a file that may be written in a folder that may not says that the folder is what
// refuses (the temporary that replaces the file is made there). As root, run without the power to
// override file permissions, so that the read-only folder refuses root too; still root, it reads
// the build wherever the checkout lies (another user could not pass a private folder above it).
TEST_F(kelvo_files_test, failures_name_their_cause)
{
    fs::create_directories(dir / "locked");
    write_file(dir / "locked" / "out.yc48", "previous");
    ASSERT_EQ(chmod(file("locked").c_str(), 0555), 0);
    std::vector<std::string> as_user;
    if (geteuid() == 0)
        as_user = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    struct message_case {
        std::vector<std::string> args;
        std::string says;
    };
    const message_case cases[] = {
        {{"--trace", "/dev/full", file("in.yc48"), "/dev/null"},
         "kelvo: cannot write the trace file /dev/full: No space left on device\n"},
        {{"--trace", file("none/trace.txt"), file("in.yc48"), "/dev/null"},
         "kelvo: cannot create the trace file " + file("none/trace.txt") + ": No such file or directory\n"},
        {{file("in.yc48"), file("locked/out.yc48")},
         "kelvo: cannot create a temporary in " + file("locked") + " (for " + file("locked/out.yc48") +
             "): Permission denied\n"},
    };
    for (const message_case& c : cases) {
        std::vector<std::string> args = as_user;
        const std::vector<std::string> kelvo = kelvo_args(c.args);
        args.insert(args.end(), kelvo.begin(), kelvo.end());
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_EQ(r.err, c.says);
        EXPECT_FALSE(fs::exists(dir / "out.yc48")) << c.says;
    }
    EXPECT_EQ(read_file(dir / "locked" / "out.yc48"), "previous");
    chmod(file("locked").c_str(), 0755);
}

// kelvo's own output the same file as its input through standard output: refused before a byte
// is written (with >> the shell does not truncate it first).
TEST_F(kelvo_files_test, standard_output_as_the_input_is_refused)
{
    const std::string before = read_file(dir / "in.yc48");
    const int status = testing::run_process(
        {"sh", "-c", command(kelvo_args({file("in.yc48"), "-"})) + " >> " + quoted(file("in.yc48"))},
        {"", file("out.txt"), file("err.txt")});
    EXPECT_EQ(status, 2);
    EXPECT_NE(read_file(dir / "err.txt").find("is the same file as INPUT"), std::string::npos);
    EXPECT_EQ(read_file(dir / "in.yc48"), before);
}

// Started with standard descriptors closed (`2>&-`), kelvo must not let OUTPUT take their number:
// its message on the strength it chose went into the output. Nor may it read or write the null
// device it puts in their place: a closed standard input or output named as INPUT or OUTPUT ("-",
// /dev/stdin, /dev/stdout) is a failure in one line, not an empty input or a clip gone nowhere.
// Auto strength and no --quiet, so that it has something to say.
TEST_F(kelvo_files_test, closed_standard_descriptors_are_never_read_written_or_taken)
{
    const std::vector<std::string> args = {KELVO_EXE, "--plugin", KELVO_MODULE_SSE, "--format", "yc48", "--size", "8x4",
                                           "--range", "2"};
    std::vector<std::string> reference_args = args;
    reference_args.insert(reference_args.end(), {file("in.yc48"), file("reference.yc48")});
    const run_result reference = run(reference_args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_EQ(reference.err.rfind("kelvo: strength ", 0), 0u) << reference.err;
    const std::string want = read_file(dir / "reference.yc48");
    fs::remove(dir / "reference.yc48");
    struct closed_case {
        const char* input;
        const char* output;
        const char* redirections;
        int status;
        const char* says;  // a failure's line (nothing where standard error is closed)
        const char* gets;  // the file that gets the clip, nothing on a failure
    };
    const closed_case cases[] = {
        {"-", "out.yc48", "< in.yc48 2>&-", 0, "", "out.yc48"},
        {"in.yc48", "out.yc48", "<&- 2>&-", 0, "", "out.yc48"},
        {"in.yc48", "out.yc48", "<&- >&- 2>&-", 0, "", "out.yc48"},
        {"-", "out.yc48", "< in.yc48 >&-", 0, "", "out.yc48"},
        {"in.yc48", "-", "> std.yc48 2>&-", 0, "", "std.yc48"},
        {"/dev/stdin", "/dev/stdout", "< in.yc48 > std.yc48 2>&-", 0, "", "std.yc48"},
        {"in.yc48", "-", ">&-", 1, "kelvo: cannot write standard output: Bad file descriptor\n", ""},
        {"in.yc48", "/dev/stdout", ">&-", 1, "kelvo: cannot write /dev/stdout: Bad file descriptor\n", ""},
        {"in.yc48", "/dev/fd/1", "<&- >&-", 1, "kelvo: cannot write /dev/fd/1: Bad file descriptor\n", ""},
        {"in.yc48", "/dev/stderr", "2>&-", 1, "", ""},
        {"-", "out.yc48", "<&-", 1, "kelvo: cannot read standard input: Bad file descriptor\n", ""},
        {"/dev/stdin", "out.yc48", "<&-", 1, "kelvo: cannot open /dev/stdin: Bad file descriptor\n", ""},
        {"-", "-", "<&- >&-", 1, "kelvo: cannot read standard input: Bad file descriptor\n", ""},
    };
    for (const closed_case& c : cases) {
        const std::string what = std::string(c.input) + " " + c.output + " " + c.redirections;
        const std::string script = "cd " + quoted(dir.string()) + " && " + command(args) + " " + c.input + " " +
                                   c.output + " " + c.redirections;
        const int status = testing::run_process({"sh", "-c", script}, {"", file("out.txt"), file("err.txt")});
        const std::string err = read_file(dir / "err.txt");
        EXPECT_EQ(status, c.status) << what << ": " << err;
        if (c.status != 0) {
            EXPECT_EQ(err, c.says) << what;
        }
        // The clip where it was sent, nothing anywhere else (the null device included).
        for (const char* name : {"out.yc48", "std.yc48", "out.txt"}) {
            if (name == std::string(c.gets))
                EXPECT_TRUE(same_bytes(read_file(dir / name), want)) << what;
            else
                EXPECT_FALSE(fs::exists(dir / name) && fs::file_size(dir / name) > 0) << what << ": " << name;
        }
        for (const char* name : {"out.yc48", "std.yc48", "out.txt", "err.txt"})
            fs::remove(dir / name);
        EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"}) << what;
    }
    // --help and --version write standard output too.
    for (const char* printing : {"--help", "--version"}) {
        const int status = testing::run_process({"sh", "-c", command({KELVO_EXE, printing}) + " >&-"},
                                                {"", file("out.txt"), file("err.txt")});
        EXPECT_EQ(status, 1) << printing;
        EXPECT_EQ(read_file(dir / "err.txt"), "kelvo: cannot write standard output: Bad file descriptor\n") << printing;
    }
}

// As gzip and zstd: video is not written onto the user's terminal by mistake ("-", /dev/stdout);
// a terminal named as the device it is, or a pipe, gets it.
TEST_F(kelvo_files_test, a_terminal_as_standard_output_is_refused)
{
    const std::string want = expected();
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw); // the bytes as they are, no \r added
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    const std::string device = ttyname(slave);
    struct terminal_case {
        std::string output;
        int status;
        std::string says;
    };
    const terminal_case cases[] = {
        {"-", 1, "kelvo: standard output is a terminal: video is not written to one (redirect it: > FILE, or | PROGRAM)\n"},
        {"/dev/stdout", 1, "kelvo: /dev/stdout is a terminal: video is not written to one (redirect it: > FILE, or | PROGRAM)\n"},
        {device, 0, ""},
    };
    for (const terminal_case& c : cases) {
        const int err_fd = open(file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto child = start_child(kelvo_args({file("in.yc48"), c.output}), {}, slave, err_fd);
        close(err_fd);
        const testing::process_result ended = child->wait();
        std::string shown;
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            shown.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(ended.status, c.status) << c.output;
        EXPECT_EQ(read_file(dir / "err.txt"), c.says) << c.output;
        EXPECT_TRUE(same_bytes(shown, c.status == 0 ? want : "")) << c.output;
    }
    close(slave);
    close(master);
    testing::process_streams piped;
    piped.capture = true;
    const testing::process_result through_pipe =
        testing::run_program(kelvo_args({file("in.yc48"), "-"}), {}, piped);
    EXPECT_EQ(through_pipe.status, 0) << through_pipe.err;
    EXPECT_TRUE(same_bytes(through_pipe.out, want));
}

// A name of 255 bytes, the longest a file system takes (ffmpeg writes such names): the name the
// temporary takes beside it before the rename must fit too (byte_streams_test tries the named
// temporary's own way).
TEST_F(kelvo_files_test, the_longest_output_names_work)
{
    const std::string want = expected();
    const std::string ascii = std::string(250, 'n') + ".yc48";
    std::string japanese;
    while (japanese.size() + 3 <= 250)
        japanese += "映";
    japanese += ".yc48"; // 3-byte characters: the temporary's name is cut between them
    for (const std::string& name : {ascii, japanese}) {
        const run_result r = run(kelvo_args({file("in.yc48"), file(name)}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(dir / system::utf8_path(name)), want));
        fs::remove(dir / system::utf8_path(name));
    }
    EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"});
}

// The system's reason for a failed write: a full disk, a closed pipe, and --help and --info
// whose text is lost.
TEST_F(kelvo_files_test, failed_writes_say_the_systems_reason_and_exit_1)
{
    // A closed pipe, with SIGPIPE ignored as it may be inherited (with its default action kelvo
    // ends by it, as any filter in a pipeline).
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const int err_fd = open(file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto child = start_child(kelvo_args({file("in.yc48"), "-"}), {SIGPIPE}, ends[1], err_fd);
    close(err_fd);
    close(ends[1]);
    const testing::process_result ended = child->wait();
    EXPECT_TRUE(ended.ended_by == 0 && ended.status == 1) << ended.status;
    EXPECT_NE(read_file(dir / "err.txt").find("cannot write standard output at frame 0: Broken pipe"), std::string::npos)
        << read_file(dir / "err.txt");

    for (const std::vector<std::string>& args : {std::vector<std::string>{KELVO_EXE, "--help"},
                                                 std::vector<std::string>{KELVO_EXE, "--info", "--plugin", KELVO_MODULE_SSE}}) {
        const int s = testing::run_process(args, {"", "/dev/full", file("err.txt")});
        EXPECT_EQ(s, 1) << args[1];
        EXPECT_NE(read_file(dir / "err.txt").find("cannot write standard output: No space left on device"),
                  std::string::npos) << args[1] << ": " << read_file(dir / "err.txt");
    }

    // A full file system: a small one of its own in a private mount namespace. The message names
    // the first frame that did not fit, whichever write of the buffer found the disk full: all of
    // the clip at the end (64 KiB), or a flush in the middle (1 MiB). What fits is measured after
    // the run by filling the file system kelvo left empty.
    std::string why;
    if (geteuid() != 0 || !private_namespace_works(why))
        GTEST_SKIP() << "no full file system tried: " << (geteuid() != 0 ? "mounting needs root" : why);
    struct full_case {
        const char* file_system;
        int width, height, frames;
    };
    for (const full_case& c : {full_case{"64k", 8, 4, 400}, full_case{"1m", 64, 48, 100}}) {
        const std::size_t each = static_cast<std::size_t>(c.width) * c.height * 6;
        const std::string what = std::string(c.file_system) + ", " + std::to_string(each) + "-byte frames";
        fs::remove_all(dir / "small");
        fs::create_directories(dir / "small");
        write_file(dir / "big.yc48", std::string(each * static_cast<std::size_t>(c.frames), '\x40'));
        const std::vector<std::string> args = {KELVO_EXE, "--plugin", KELVO_MODULE_SSE, "--quiet", "--format", "yc48",
                                               "--size", std::to_string(c.width) + "x" + std::to_string(c.height),
                                               file("big.yc48"), file("small/out.yc48")};
        const int full = in_private_namespace(
            "mount -t tmpfs -o size=" + std::string(c.file_system) + " kelvo-test-small " + quoted(file("small")) +
                " && " + command(args) + "; s=$?; ls -A " + quoted(file("small")) + " >&2; head -c 4194304 /dev/zero > " +
                quoted(file("small/fill")) + " 2>/dev/null; echo \"fits $(stat -c %s " + quoted(file("small/fill")) +
                ")\" >&2; exit $s",
            file("out.txt"), file("err.txt"));
        const std::string err = read_file(dir / "err.txt");
        EXPECT_EQ(full, 1) << what << ": " << err;
        const std::size_t fits_at = err.find("\nfits ");
        ASSERT_NE(fits_at, std::string::npos) << what << ": " << err;
        const std::size_t fits = std::stoul(err.substr(fits_at + 6));
        ASSERT_LT(fits, each * static_cast<std::size_t>(c.frames)) << what;
        EXPECT_NE(err.find("kelvo: cannot write " + file("small/out.yc48") + " at frame " + std::to_string(fits / each) +
                           ": No space left on device\n"),
                  std::string::npos)
            << what << " (" << fits << " bytes fit): " << err;
        EXPECT_EQ(err.find("out.yc48\n"), std::string::npos) << what << ": left behind: " << err;
    }
}

// ---- Signals ----------------------------------------------------------------------------------

// kelvo started with every signal at its default action but `ignored`, reading a FIFO that the
// test holds open.
struct running_kelvo {
    std::unique_ptr<testing::child_process> child;
    pid_t pid = -1;
    int feed = -1; // the FIFO's writing end
};

running_kelvo start_kelvo(const std::vector<std::string>& args, const std::string& fifo, const std::vector<int>& ignored)
{
    running_kelvo k;
    k.child = start_child(args, ignored, -1, -1);
    k.pid = k.child->pid();
    k.feed = open(fifo.c_str(), O_WRONLY); // waits for kelvo to open it
    return k;
}

// Until kelvo holds its temporary output open: unnamed (shown as "#N (deleted)") or named.
bool wait_for_temporary(pid_t pid, const fs::path& dir)
{
    for (int i = 0; i < 400; ++i) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (target.rfind(dir.string(), 0) == 0 && target.find("in.fifo") == std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The unnamed temporary leaves nothing even to SIGKILL (byte_streams_test tries the named way).
TEST_F(kelvo_files_test, every_signal_that_ends_the_run_leaves_no_output)
{
    const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                           SIGPIPE, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN, SIGKILL};
    signal(SIGPIPE, SIG_IGN); // a kelvo that ended early must fail the test, not end it
    for (const int sig : signals) {
        ASSERT_EQ(mkfifo(file("in.fifo").c_str(), 0666), 0);
        running_kelvo k = start_kelvo(kelvo_args({file("in.fifo"), file("out.yc48")}), file("in.fifo"), {});
        ASSERT_GE(k.feed, 0);
        ASSERT_EQ(write(k.feed, std::string(frame_bytes, 'x').data(), frame_bytes), frame_bytes);
        const bool open = wait_for_temporary(k.pid, dir);
        kill(k.pid, sig);
        const testing::process_result ended = k.child->wait();
        close(k.feed);
        EXPECT_TRUE(open) << "no temporary output appeared";
        EXPECT_EQ(ended.ended_by, sig) << strsignal(sig) << ": status " << ended.status;
        fs::remove(dir / "in.fifo");
        EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"}) << strsignal(sig);
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "in.yc48")
                fs::remove(e.path());
    }
}

// Ctrl+C, SIGTERM and SIGHUP say in one line what became of OUTPUT, and the run still ends by the
// signal (a shell shows 128 + its number): a new file not written, an existing one as it was,
// standard output cut short.
TEST_F(kelvo_files_test, interruptions_say_what_became_of_the_output)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string clip = read_file(dir / "in.yc48");
    struct interruption_case {
        int sig;
        std::string output;
        std::string says;
    };
    const interruption_case cases[] = {
        {SIGINT, file("out.yc48"), "kelvo: interrupted; " + file("out.yc48") + " not written\n"},
        {SIGTERM, file("old.yc48"), "kelvo: ended by SIGTERM; " + file("old.yc48") + " left as it was\n"},
        {SIGHUP, "-", "kelvo: ended by SIGHUP; standard output is cut short\n"},
    };
    for (const interruption_case& c : cases) {
        write_file(dir / "old.yc48", "what was there");
        ASSERT_EQ(mkfifo(file("in.fifo").c_str(), 0666), 0);
        const int out_fd = open(file("std.yc48").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto child = start_child(kelvo_args({file("in.fifo"), c.output}), {}, out_fd, err_fd);
        close(out_fd);
        close(err_fd);
        const int feed = open(file("in.fifo").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, clip.data(), 4 * frame_bytes), 4 * frame_bytes);
        // Standard output is open from the start; a file's temporary once kelvo has read the input's
        // start. Then a moment for its note of OUTPUT.
        EXPECT_TRUE(c.output == "-" || wait_for_temporary(child->pid(), dir)) << strsignal(c.sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child->pid(), c.sig);
        const testing::process_result ended = child->wait();
        close(feed);
        EXPECT_EQ(ended.ended_by, c.sig) << strsignal(c.sig) << ": status " << ended.status;
        EXPECT_EQ(read_file(dir / "err.txt"), c.says) << strsignal(c.sig);
        EXPECT_EQ(read_file(dir / "old.yc48"), "what was there") << strsignal(c.sig);
        EXPECT_FALSE(fs::exists(dir / "out.yc48")) << strsignal(c.sig);
        for (const char* name : {"in.fifo", "std.yc48", "err.txt", "old.yc48"})
            fs::remove(dir / name);
        EXPECT_EQ(files(), std::vector<std::string>{"in.yc48"}) << strsignal(c.sig);
    }
}

// nohup, and background jobs in scripts: a signal ignored when kelvo starts stays ignored.
TEST_F(kelvo_files_test, signals_ignored_when_the_run_starts_stay_ignored)
{
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(mkfifo(file("in.fifo").c_str(), 0666), 0);
    running_kelvo k = start_kelvo(kelvo_args({file("in.fifo"), file("out.yc48")}), file("in.fifo"),
                                  {SIGHUP, SIGINT, SIGQUIT});
    ASSERT_GE(k.feed, 0);
    const std::string clip = read_file(dir / "in.yc48");
    ASSERT_EQ(write(k.feed, clip.data(), frame_bytes), frame_bytes);
    EXPECT_TRUE(wait_for_temporary(k.pid, dir));
    for (int sig : {SIGHUP, SIGINT, SIGQUIT})
        kill(k.pid, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    if (waitpid(k.pid, &status, WNOHANG) == k.pid) {
        close(k.feed);
        FAIL() << "kelvo ended, status " << status;
    }
    ASSERT_EQ(write(k.feed, clip.data() + frame_bytes, clip.size() - frame_bytes),
              static_cast<ssize_t>(clip.size() - frame_bytes));
    close(k.feed);
    const testing::process_result ended = k.child->wait();
    EXPECT_TRUE(ended.ended_by == 0 && ended.status == 0) << "status " << ended.status;
    EXPECT_TRUE(same_bytes(read_file(dir / "out.yc48"), expected()));
}
#endif

} // namespace
} // namespace kelvo
