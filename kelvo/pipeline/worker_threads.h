// kelvo's worker threads: made once for a run, and given one job after another (the auto
// strength's estimate, then the filtering), each job run by every thread at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::cli {

class worker_threads {
public:
    // Starts `count` threads. Where the system cannot start them all, those that started do the
    // work (a warning on standard error says so); where it starts none, throws "cannot start a
    // thread: REASON".
    explicit worker_threads(std::size_t count);
    // Waits for the job in hand, then ends the threads.
    ~worker_threads();
    worker_threads(const worker_threads&) = delete;
    worker_threads& operator=(const worker_threads&) = delete;

    // The threads that run.
    std::size_t size() const { return threads_.size(); }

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

private:
    void serve(std::size_t index);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(std::size_t)> job_;
    std::size_t generation_ = 0; // one more with every job started
    std::size_t running_ = 0;    // threads still in the current job
    std::exception_ptr fault_;
    bool ending_ = false;
};

} // namespace kelvo::cli
