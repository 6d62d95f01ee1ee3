// A fixed set of threads that share one job at a time with the calling thread. Between jobs they
// wait on a condition variable, so they take no processor time while something else is timed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::bench {

class worker_pool {
public:
    // `threads` in all, the calling thread included (at least 1).
    explicit worker_pool(int threads) : parts_(threads < 1 ? 1 : threads)
    {
        for (int i = 1; i < parts_; ++i)
            workers_.emplace_back([this, i] { serve(i); });
    }
    ~worker_pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    int size() const { return parts_; }

    // Runs job(part, parts) for every part in 0 .. parts - 1, part 0 on the calling thread;
    // returns once every part has returned.
    void run(const std::function<void(int part, int parts)>& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            pending_ = parts_ - 1;
            ++generation_;
        }
        wake_.notify_all();
        job(0, parts_);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
    }

    // The share [begin, end) of `count` items that `part` of `parts` takes.
    static std::size_t share_begin(std::size_t count, int part, int parts)
    {
        return count * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    }

private:
    void serve(int part)
    {
        unsigned long seen = 0;
        for (;;) {
            const std::function<void(int, int)>* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_)
                    return;
                seen = generation_;
                job = job_;
            }
            (*job)(part, parts_);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    const int parts_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int, int)>* job_ = nullptr;
    int pending_ = 0;
    unsigned long generation_ = 0;
    bool stopping_ = false;
};

} // namespace kelvo::bench
