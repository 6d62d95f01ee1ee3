// The one pool of worker threads in the house: the stand-in's thread service (slot 51) runs on one,
// kelvo's scheduler on another, and the benchmarks on theirs. Made once, then given one job after
// another, each job run by every thread at once; between jobs the threads sleep on a condition
// variable and take no processor time. A pool made with a watch: a thread done with a job watches
// for the next one that long before it sleeps, and whoever waits for a job watches for its end as
// long, so that jobs given one after another within the watch cost no call into the system. That
// pays only where the pool's threads and whoever gives them jobs are no more than the processors,
// as in the stand-in's thread service, whose calling thread is thread 0 of each job: a thread that
// watches holds a processor another thread may be waiting for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::system {

class worker_pool {
public:
    // Starts `count` threads. Where the system cannot start them all, those that started do the
    // work, and short_by() and shortage() say how many did not and why; where it starts none
    // (of one or more asked for), throws std::runtime_error "cannot start a thread: REASON". Out of
    // memory for a thread's state it goes on with those that started and says nothing (one short
    // of memory either succeeds on fewer threads or fails later saying so), or throws bad_alloc
    // where none started.
    explicit worker_pool(std::size_t count, std::chrono::microseconds watch = std::chrono::microseconds{0});
    // Waits for the job in hand, then ends the threads.
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // The threads that run.
    std::size_t size() const { return threads_.size(); }
    // The threads asked for that could not start, and the system's reason ("" when all started).
    std::size_t short_by() const { return short_by_; }
    const std::string& shortage() const { return shortage_; }

    // Starts job(i) on every thread i (0 .. size() - 1); wait() returns once every one has
    // returned, rethrowing the first exception one of them threw.
    void start(std::function<void(std::size_t)> job);
    void wait();
    void run_on_each(std::function<void(std::size_t)> job)
    {
        start(std::move(job));
        wait();
    }
    // The same work on every thread, as a function to hand to whatever spreads its work over
    // threads it is given (the noise estimate).
    std::function<void(const std::function<void()>&)> runner()
    {
        return [this](const std::function<void()>& work) { run_on_each([&work](std::size_t) { work(); }); };
    }

    // The share [begin, end) of `count` items that thread `part` of `parts` takes: begin is
    // share_begin(count, part, parts), end share_begin(count, part + 1, parts).
    static std::size_t share_begin(std::size_t count, std::size_t part, std::size_t parts)
    {
        return count * part / parts;
    }

private:
    void serve(std::size_t index);
    // Waits, holding `lock` on return, until no job runs.
    void wait_idle(std::unique_lock<std::mutex>& lock);

    const std::chrono::microseconds watch_; // how long a thread watches for the next job, and a waiter for the end
    std::vector<std::thread> threads_;
    std::size_t short_by_ = 0;
    std::string shortage_;
    std::mutex mutex_;
    std::condition_variable wake_; // the threads: a job started, or the pool ends
    std::condition_variable done_; // whoever waits: the job's last thread returned
    // Written under the mutex while no job runs, read by the threads once they see its generation.
    std::function<void(std::size_t)> job_;
    std::atomic<std::size_t> generation_{0}; // one more with every job started (stored under the mutex)
    std::atomic<std::size_t> running_{0};    // threads still in the current job
    std::atomic<bool> ending_{false};        // stored under the mutex
    std::size_t sleeping_ = 0;               // threads asleep on wake_ (under the mutex)
    std::size_t waiting_ = 0;                // waiters asleep on done_ (under the mutex)
    std::exception_ptr fault_;               // under the mutex
};

} // namespace kelvo::system
