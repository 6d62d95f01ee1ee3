// kelvo when the system refuses it something: system calls made to fail by the fault shim
// (fault_shim.cpp, preloaded), and what the run must then do: exit 0 with the right bytes, or
// exit 1 with one line saying what could not be done, OUTPUT as it was and no temporary left.
// Linux only: the shim is preloaded by the dynamic loader.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/file_contents.h"
#include "tests/process_runner.h"
#include "tests/test_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::same_bytes;
using testing::write_file;

struct run_result {
    int status = -1;
    std::string err;
};

// A 32x64 8-bit 4:4:4 clip of 9 frames with noise, so that --strength auto measures it on several
// rows of blocks (one thread each) and the filter changes it.
std::string noisy_clip()
{
    std::string s = "YUV4MPEG2 W32 H64 F25:1 Ip A1:1 C444\n";
    unsigned seed = 12345;
    for (int n = 0; n < 9; ++n) {
        s += "FRAME\n";
        for (int i = 0; i < 3 * 32 * 64; ++i) {
            seed = seed * 1103515245u + 12345u;
            s += static_cast<char>(100 + (i % 32) + static_cast<int>((seed >> 16) % 9));
        }
    }
    return s;
}

class kelvo_faults_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testing::fresh_test_folder(KELVO_TEST_FILES);
        write_file(dir / "in.y4m", noisy_clip());
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    std::string file(const std::string& name) const { return (dir / name).string(); }

    // kelvo on the clip into out.y4m, with `faults` (KELVO_FAULT_* settings) and the shim
    // preloaded when any are given.
    run_result run(const std::vector<std::string>& options, std::vector<std::string> faults = {})
    {
        std::vector<std::string> args = {KELVO_EXE, "--plugin", KELVO_MODULE_SSE, "--quiet", "--range", "2"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file("in.y4m"));
        args.push_back(file("out.y4m"));
        if (!faults.empty())
            faults.push_back(std::string("LD_PRELOAD=") + KELVO_FAULT_SHIM);
        const int status = testing::run_process(args, {"", file("stdout.txt"), file("stderr.txt"), faults});
        run_result r{status, read_file(dir / "stderr.txt")};
        fs::remove(dir / "stdout.txt");
        fs::remove(dir / "stderr.txt");
        return r;
    }

    // What kelvo makes of the clip with `options` and no faults.
    std::string reference(const std::vector<std::string>& options)
    {
        const run_result r = run(options);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string bytes = read_file(dir / "out.y4m");
        fs::remove(dir / "out.y4m");
        return bytes;
    }

    std::vector<std::string> files() const { return testing::file_names(dir); }

    fs::path dir;
};

// The shim itself: the call chosen fails with the error chosen, calls are counted in the report,
// short reads and writes still give the whole result, and a bad setting is never taken for a
// pass. One worker, the strength given: a single write of the output at its end, then fsync.
TEST_F(kelvo_faults_test, the_shim_fails_the_chosen_call_and_reports_the_calls)
{
    const std::vector<std::string> options = {"--threads", "1", "--strength", "6"};
    const std::string want = reference(options);
    struct shim_case {
        std::vector<std::string> faults;
        int status;
        std::string says;   // in standard error ("" for nothing said)
        std::string report; // the report's first word and count of failed calls, or ""
    };
    const shim_case cases[] = {
        {{"KELVO_FAULT_FUNCTION=write", "KELVO_FAULT_ERRNO=ENOSPC"}, 1,
         "kelvo: cannot write " + file("out.y4m") + " at frame 0: No space left on device\n", "write 1 1\n"},
        {{"KELVO_FAULT_FUNCTION=fsync", "KELVO_FAULT_ERRNO=5"}, 1,
         "kelvo: cannot write " + file("out.y4m") + ": Input/output error\n", "fsync 1 1\n"},
        {{"KELVO_FAULT_FUNCTION=write", "KELVO_FAULT_AT=2"}, 0, "", "write 1 0\n"},
        {{"KELVO_FAULT_FUNCTION=rename", "KELVO_FAULT_AT=1", "KELVO_FAULT_COUNT=0", "KELVO_FAULT_ERRNO=EXDEV"}, 1,
         "kelvo: cannot write " + file("out.y4m") + ": Invalid cross-device link\n", "rename 1 1\n"},
        {{"KELVO_FAULT_FUNCTION=nothing"}, 99, "kelvo_fault_shim: unknown KELVO_FAULT_FUNCTION nothing\n", ""},
        {{"KELVO_FAULT_FUNCTION=write", "KELVO_FAULT_ERRNO=ENOTANERROR"}, 99,
         "kelvo_fault_shim: unknown KELVO_FAULT_ERRNO ENOTANERROR\n", ""},
        {{"KELVO_FAULT_FUNCTION=read", "KELVO_FAULT_AT=0"}, 99, "kelvo_fault_shim: KELVO_FAULT_AT counts calls from 1", ""},
    };
    for (const shim_case& c : cases) {
        SCOPED_TRACE(c.faults.front() + (c.faults.size() > 1 ? " " + c.faults[1] : ""));
        std::vector<std::string> faults = c.faults;
        faults.push_back("KELVO_FAULT_REPORT=" + file("report.txt"));
        const run_result r = run(options, faults);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.says.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, c.says.size()), c.says);
        }
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / "out.y4m"), want));
        }
        if (!c.report.empty()) {
            // "NAME CALLS FAILED": at least as many calls as the one failed.
            const std::string report = read_file(dir / "report.txt");
            const std::string name = c.report.substr(0, c.report.find(' '));
            EXPECT_EQ(report.substr(0, name.size() + 1), name + " ") << report;
            EXPECT_EQ(report.substr(report.rfind(' ')), c.report.substr(c.report.rfind(' '))) << report;
        }
        fs::remove(dir / "report.txt");
        fs::remove(dir / "out.y4m");
        EXPECT_EQ(files(), std::vector<std::string>{"in.y4m"});
    }

    // Short reads and writes: a byte a call, the same result; the reads counted prove it (the
    // input is more than 55000 bytes).
    const std::string auto_strength = reference({"--threads", "1"});
    const run_result r = run({"--threads", "3"}, {"KELVO_FAULT_SHORT_IO=1", "KELVO_FAULT_FUNCTION=read",
                                                  "KELVO_FAULT_AT=100000000", "KELVO_FAULT_REPORT=" + file("report.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "out.y4m"), auto_strength));
    const std::string report = read_file(dir / "report.txt");
    ASSERT_EQ(report.rfind("read ", 0), 0u) << report;
    EXPECT_GT(std::stol(report.substr(5)), static_cast<long>(read_file(dir / "in.y4m").size())) << report;
}

// Threads the system cannot start (a low process limit, little address space): the workers that
// started share the work, the noise estimate runs on the threads it got, and the bytes are those
// of one thread; with no worker at all the run fails with one line. Before, a helper of the noise
// estimate that could not start ended kelvo by std::terminate (exit 134), and workers that could
// not start said only "kelvo: Resource temporarily unavailable". --threads 8 starts eight workers
// (calls 1-8 of pthread_create), then up to seven helpers for the estimate (the clip has four rows
// of blocks: three).
TEST_F(kelvo_faults_test, threads_that_cannot_start_leave_the_work_to_those_that_did)
{
    const std::string want = reference({"--threads", "1"});
    struct thread_case {
        const char* threads;
        const char* at;    // KELVO_FAULT_AT
        const char* count; // KELVO_FAULT_COUNT (0: every call from AT on)
        int status;
        std::string says; // the start of standard error
    };
    const thread_case cases[] = {
        {"8", "7", "4", 0, "kelvo: warning: 2 of 8 workers could not start (Resource temporarily unavailable): going on with 6\n"},
        {"8", "3", "0", 0, "kelvo: warning: 6 of 8 workers could not start (Resource temporarily unavailable): going on with 2\n"},
        {"4", "5", "0", 0, ""}, // every helper of the estimate
        {"4", "6", "1", 0, ""}, // the second of them
        {"4", "1", "0", 1, "kelvo: cannot start a thread: Resource temporarily unavailable\n"},
        {"1", "1", "1", 1, "kelvo: cannot start a thread: Resource temporarily unavailable\n"},
    };
    write_file(dir / "out.y4m", "previous");
    for (const thread_case& c : cases) {
        SCOPED_TRACE(std::string("--threads ") + c.threads + ", pthread_create from call " + c.at + ", " + c.count);
        const run_result r = run({"--threads", c.threads}, {"KELVO_FAULT_FUNCTION=pthread_create",
                                                            std::string("KELVO_FAULT_AT=") + c.at,
                                                            std::string("KELVO_FAULT_COUNT=") + c.count});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.says);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / "out.y4m"), want));
            write_file(dir / "out.y4m", "previous");
        } else {
            EXPECT_EQ(read_file(dir / "out.y4m"), "previous");
        }
        EXPECT_EQ(files(), (std::vector<std::string>{"in.y4m", "out.y4m"}));
    }
}

// The editor's threads that cannot start, in the editor's way (--whole-frames --threads 4: the
// stand-in's thread service is the calling thread and three of its own, started with
// pthread_create calls 1 to 3, then the one worker with call 4): a service short of threads lends
// those that started, saying so, and the bytes are one thread's; a service that starts none of its
// own, or no worker, ends the run with one line.
TEST_F(kelvo_faults_test, the_editors_threads_that_cannot_start_leave_the_work_to_those_that_did)
{
    const std::string want = reference({"--threads", "1"});
    struct service_case {
        const char* at; // KELVO_FAULT_AT, one call failing
        int status;
        std::string says;   // standard error
        std::string report; // pthread_create's calls and failures
    };
    const service_case cases[] = {
        {"2", 0,
         "kelvo: warning: 2 of 4 of the editor's threads could not start (Resource temporarily unavailable): "
         "going on with 2\n",
         "pthread_create 3 1\n"},
        {"3", 0,
         "kelvo: warning: 1 of 4 of the editor's threads could not start (Resource temporarily unavailable): "
         "going on with 3\n",
         "pthread_create 4 1\n"},
        {"1", 1, "kelvo: cannot start a thread: Resource temporarily unavailable\n", ""},
        {"4", 1, "kelvo: cannot start a thread: Resource temporarily unavailable\n", ""},
    };
    for (const service_case& c : cases) {
        SCOPED_TRACE(std::string("pthread_create call ") + c.at + " failing");
        write_file(dir / "out.y4m", "previous");
        const run_result r = run({"--whole-frames", "--threads", "4"},
                                 {"KELVO_FAULT_FUNCTION=pthread_create", std::string("KELVO_FAULT_AT=") + c.at,
                                  "KELVO_FAULT_REPORT=" + file("report.txt")});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.says);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / "out.y4m"), want));
            EXPECT_EQ(read_file(dir / "report.txt"), c.report);
        } else {
            EXPECT_EQ(read_file(dir / "out.y4m"), "previous");
        }
        fs::remove(dir / "report.txt");
        fs::remove(dir / "out.y4m");
    }
}

// kelvo's threads, counted by the shim with no call failing: in band mode its workers alone (each
// instance's thread service is its worker's own thread, since a band call is far too small to
// spread), with --whole-frames --threads N the editor's N - 1 beside the calling thread, and the
// one worker. The bytes are the same.
TEST_F(kelvo_faults_test, band_workers_lend_their_own_thread_and_whole_frames_the_editors_threads)
{
    const std::string want = reference({"--threads", "1"});
    struct count_case {
        std::vector<std::string> options;
        const char* report; // pthread_create's calls and failures
    };
    const count_case cases[] = {
        {{"--threads", "2"}, "pthread_create 2 0\n"},
        {{"--threads", "3", "--band-height", "2"}, "pthread_create 3 0\n"},
        {{"--whole-frames", "--threads", "4"}, "pthread_create 4 0\n"},
        {{"--whole-frames", "--threads", "1"}, "pthread_create 1 0\n"},
    };
    for (const count_case& c : cases) {
        std::string options;
        for (const std::string& o : c.options)
            options += o + " ";
        SCOPED_TRACE(options);
        const run_result r = run(c.options, {"KELVO_FAULT_FUNCTION=pthread_create", "KELVO_FAULT_AT=1000000",
                                             "KELVO_FAULT_REPORT=" + file("report.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "out.y4m"), want));
        EXPECT_EQ(read_file(dir / "report.txt"), c.report);
        fs::remove(dir / "report.txt");
        fs::remove(dir / "out.y4m");
    }
}

// The sweep: for each function the shim can fail, every call of a short run in turn (N from 1 to
// one past the last call the run makes, up to a cap), failing once, and failing from the Nth call
// on; read and write also interrupted (EINTR) and cut to a byte a call while they fail. OUTPUT is a
// regular file that already holds something. Every run must end in exit 0 with the right bytes
// (a warning allowed), or in exit 1 with one line and OUTPUT as it was; never by a signal (an
// abort, a crash, a core) or a hang (killed after a minute); and no temporary may be left beside
// OUTPUT. Four runs at a time.
TEST_F(kelvo_faults_test, a_sweep_over_every_call_of_each_function_ends_in_the_result_or_one_line)
{
    struct config {
        std::vector<std::string> options;
        bool persistent; // also failing every call from the Nth on
    };
    // Bands on three workers with the strength chosen (its helper threads too), and the editor's
    // way on two.
    const config configs[] = {{{"--threads", "3"}, true}, {{"--threads", "2", "--whole-frames", "--strength", "6"}, false}};
    const char* functions[] = {"pthread_create", "write", "read", "mmap", "openat", "fsync",
                               "linkat", "rename", "memfd_create", "dlopen", "malloc"};
    constexpr std::uint64_t cap = 600; // calls swept one by one; beyond, evenly spaced ones
    struct sweep_case {
        std::size_t config;
        std::vector<std::string> faults;
        bool must_succeed; // EINTR: retried, never a failure
    };
    std::vector<sweep_case> cases;
    std::vector<std::string> wants;
    const std::string input = file("in.y4m");

    // kelvo in `folder` (its OUTPUT folder/out.y4m) under the shim with `faults`, killed after a
    // minute; the shim is preloaded into kelvo alone, not into `timeout`.
    const auto run_in = [&](const fs::path& folder, const config& c, const std::vector<std::string>& faults) {
        std::vector<std::string> args = {"timeout", "-s", "KILL", "60", "env", std::string("LD_PRELOAD=") + KELVO_FAULT_SHIM};
        args.insert(args.end(), faults.begin(), faults.end());
        args.insert(args.end(), {KELVO_EXE, "--plugin", KELVO_MODULE_SSE, "--quiet", "--range", "2"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {input, (folder / "out.y4m").string()});
        const fs::path err = folder.string() + ".err"; // beside the folder, which must hold OUTPUT alone
        const int status = testing::run_process(args, {"", "/dev/null", err.string()});
        run_result r{status, read_file(err)};
        fs::remove(err);
        return r;
    };
    // Which calls to sweep when the run makes `calls` of them: each up to the cap, and one past
    // the last (never made: the run must simply succeed).
    const auto points = [](std::uint64_t calls) {
        std::vector<std::uint64_t> at;
        const std::uint64_t last = calls + 1;
        for (std::uint64_t n = 1; n <= std::min(last, cap / 2); ++n)
            at.push_back(n);
        if (last > cap / 2) {
            const std::uint64_t step = std::max<std::uint64_t>(1, (last - cap / 2) / (cap / 2));
            for (std::uint64_t n = cap / 2 + step; n < last; n += step)
                at.push_back(n);
            at.push_back(last);
        }
        return at;
    };
    fs::create_directories(dir / "count");
    std::map<std::string, std::uint64_t> calls_of; // over the configurations
    for (std::size_t k = 0; k < std::size(configs); ++k) {
        const config& c = configs[k];
        wants.push_back(reference(c.options));
        // The calls each run makes, counted by the shim (short, for the cut reads and writes).
        const auto calls_made = [&](const std::string& function, bool short_io) {
            std::vector<std::string> faults = {"KELVO_FAULT_FUNCTION=" + function, "KELVO_FAULT_AT=1000000000",
                                               "KELVO_FAULT_REPORT=" + file("count/report.txt")};
            if (short_io)
                faults.push_back("KELVO_FAULT_SHORT_IO=1");
            const run_result r = run_in(dir / "count", c, faults);
            EXPECT_EQ(r.status, 0) << function << ": " << r.err;
            const std::string report = read_file(dir / "count" / "report.txt");
            fs::remove(dir / "count" / "out.y4m");
            const std::size_t space = report.find(' ');
            EXPECT_NE(space, std::string::npos) << function << ": no report";
            return space == std::string::npos ? std::uint64_t{0} : std::stoull(report.substr(space + 1));
        };
        for (const char* function : functions) {
            const std::uint64_t calls = calls_made(function, false);
            calls_of[function] += calls;
            for (const std::uint64_t n : points(calls)) {
                const std::vector<std::string> at = {std::string("KELVO_FAULT_FUNCTION=") + function,
                                                     "KELVO_FAULT_AT=" + std::to_string(n)};
                cases.push_back({k, at, false});
                if (c.persistent) {
                    cases.push_back({k, at, false});
                    cases.back().faults.push_back("KELVO_FAULT_COUNT=0");
                }
                const std::string name = function;
                if (k == 0 && (name == "read" || name == "write")) {
                    cases.push_back({k, at, true});
                    cases.back().faults.push_back("KELVO_FAULT_ERRNO=EINTR");
                }
            }
        }
        if (k == 0) {
            for (const char* function : {"read", "write"}) {
                for (const std::uint64_t n : points(calls_made(function, true)))
                    cases.push_back({k,
                                     {std::string("KELVO_FAULT_FUNCTION=") + function, "KELVO_FAULT_AT=" + std::to_string(n),
                                      "KELVO_FAULT_SHORT_IO=1"},
                                     false});
            }
        }
    }

    // One instance on whole frames loads no copy, so memfd_create is called in band mode only.
    for (const char* function : functions)
        EXPECT_GT(calls_of[function], 0u) << function << " is never called: the sweep tries nothing";

    // Four runs at a time, each in a folder of its own; what went wrong is gathered and told here.
    constexpr int parallel = 4;
    std::atomic<std::size_t> next{0};
    std::mutex found_mutex;
    std::vector<std::string> found;
    std::vector<std::thread> runners;
    for (int i = 0; i < parallel; ++i) {
        runners.emplace_back([&, i] {
            const fs::path folder = dir / ("run" + std::to_string(i));
            fs::create_directories(folder);
            for (std::size_t j; (j = next++) < cases.size();) {
                const sweep_case& c = cases[j];
                write_file(folder / "out.y4m", "previous");
                const run_result r = run_in(folder, configs[c.config], c.faults);
                const std::string output = read_file(folder / "out.y4m");
                std::string fault;
                if (r.status == 0) {
                    if (output != wants[c.config])
                        fault = "exit 0 with the wrong bytes (" + std::to_string(output.size()) + " of them)";
                } else if (r.status == 1 && !c.must_succeed) {
                    if (std::count(r.err.begin(), r.err.end(), '\n') != 1 || r.err.back() != '\n')
                        fault = "exit 1 without exactly one line";
                    else if (output != "previous")
                        fault = "exit 1 with OUTPUT changed";
                } else {
                    fault = "exit status " + std::to_string(r.status) +
                            (r.status > 128 ? " (ended by a signal: an abort, a crash or a hang killed)" : "");
                }
                const std::vector<std::string> left = testing::file_names(folder);
                if (left != std::vector<std::string>{"out.y4m"})
                    fault += (fault.empty() ? "" : "; ") + std::string("left ") + std::to_string(left.size() - 1) +
                             " other files (" + left.front() + ", ...)";
                if (!fault.empty()) {
                    std::string what;
                    for (const std::string& f : c.faults)
                        what += f + " ";
                    for (const std::string& o : configs[c.config].options)
                        what += o + " ";
                    const std::lock_guard<std::mutex> lock(found_mutex);
                    found.push_back(what + ": " + fault + "; stderr: " + r.err);
                }
                for (const std::string& name : left)
                    if (name != "out.y4m")
                        fs::remove_all(folder / name);
            }
        });
    }
    for (std::thread& t : runners)
        t.join();
    EXPECT_GT(cases.size(), 500u);
    for (const std::string& f : found)
        ADD_FAILURE() << f;
    std::cout << cases.size() << " runs, " << found.size() << " faults\n";
}

} // namespace
} // namespace kelvo
