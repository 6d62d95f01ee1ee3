// The worker pool: every job on every thread exactly once, and whoever waits for it back only when
// all of them have returned; in a pool whose threads sleep between jobs, and in one whose threads
// watch for the next job (catching it, or sleeping past the watch and being woken) and whose
// waiter watches for a job's end (seeing it, or sleeping past the watch).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/system/worker_pool.h"

namespace kelvo::system {
namespace {

using std::chrono::microseconds;

// The watches tried: none, and the stand-in's thread service's.
class worker_pool_test : public ::testing::TestWithParam<int> {
protected:
    microseconds watch() const { return microseconds{GetParam()}; }
    // Longer than the watch: threads and waiters fall asleep meanwhile.
    microseconds beyond() const { return 3 * std::max(watch(), microseconds{300}); }
};

// The pace of a series of jobs: back to back (the threads catch each while they watch), spaced
// beyond the watch (each one wakes sleeping threads), and jobs that outlast the watch (the waiter
// sleeps and the last thread wakes it).
struct pace {
    const char* name;
    int jobs;
    microseconds between;
    microseconds each; // how long thread 0 works on a job
};

TEST_P(worker_pool_test, every_job_runs_once_on_every_thread_before_its_waiter_returns)
{
    const pace paces[] = {
        {"back to back", 3000, microseconds{0}, microseconds{0}},
        {"spaced beyond the watch", 12, beyond(), microseconds{0}},
        {"outlasting the watch", 12, microseconds{0}, beyond()},
        {"both", 8, beyond(), beyond()},
    };
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        worker_pool pool(size, watch());
        ASSERT_EQ(pool.size(), size);
        for (const pace& p : paces) {
            SCOPED_TRACE(std::to_string(size) + " threads, " + p.name);
            std::vector<std::atomic<long>> runs(size), sums(size);
            for (int j = 0; j < p.jobs; ++j) {
                std::atomic<std::size_t> done{0};
                pool.run_on_each([&](std::size_t i) {
                    if (i == 0 && p.each.count() > 0)
                        std::this_thread::sleep_for(p.each);
                    runs[i].fetch_add(1);
                    sums[i].fetch_add(j + 1);
                    done.fetch_add(1);
                });
                ASSERT_EQ(done.load(), size) << "job " << j << " returned before every thread had run it";
                if (p.between.count() > 0)
                    std::this_thread::sleep_for(p.between);
            }
            for (std::size_t i = 0; i < size; ++i) {
                EXPECT_EQ(runs[i].load(), p.jobs) << "thread " << i;
                EXPECT_EQ(sums[i].load(), long{p.jobs} * (p.jobs + 1) / 2) << "thread " << i;
            }
        }
    }
}

TEST_P(worker_pool_test, a_thread_that_throws_reaches_the_waiter_and_the_pool_goes_on)
{
    worker_pool pool(4, watch());
    for (const microseconds before : {microseconds{0}, beyond()}) {
        std::this_thread::sleep_for(before);
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.run_on_each([&](std::size_t i) {
            ran.fetch_add(1);
            if (i == 2)
                throw std::runtime_error("thread 2 fails");
        }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), 4);
        ran = 0;
        pool.run_on_each([&](std::size_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 4) << "the fault outlived its job";
    }
}

TEST_P(worker_pool_test, a_pool_ends_whether_its_threads_watch_or_sleep)
{
    for (const microseconds after : {microseconds{0}, beyond()}) {
        std::atomic<int> ran{0};
        {
            worker_pool pool(6, watch());
            pool.start([&](std::size_t) { ran.fetch_add(1); });
            std::this_thread::sleep_for(after);
        } // waits for the job in hand, then ends the threads
        EXPECT_EQ(ran.load(), 6);
    }
}

INSTANTIATE_TEST_SUITE_P(watches, worker_pool_test, ::testing::Values(0, 1000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "watching_" + std::to_string(info.param) + "_us";
                         });

} // namespace
} // namespace kelvo::system
