#include "kelvo/system/worker_pool.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kelvo::system {
namespace {

// Watches `done` for `time` at most; says whether it came to hold.
template <class Done>
bool watch(std::chrono::microseconds time, Done done)
{
    if (time.count() <= 0)
        return done();
    const auto until = std::chrono::steady_clock::now() + time;
    for (unsigned i = 1;; ++i) {
        if (done())
            return true;
#if defined(__i386__) || defined(__x86_64__)
        __asm__ __volatile__("pause"); // the other thread of the core runs meanwhile
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return done();
    }
}

} // namespace

worker_pool::worker_pool(std::size_t count, std::chrono::microseconds watch) : watch_(watch)
{
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this, i] { serve(i); });
        } catch (const std::system_error& e) {
            if (threads_.empty())
                throw std::runtime_error("cannot start a thread: " + e.code().message());
            short_by_ = count - threads_.size();
            shortage_ = e.code().message();
            break;
        } catch (const std::bad_alloc&) {
            // No memory for a thread's state: those started must not be dropped while they run.
            // Said only should the run fail for it: one short of memory that goes on either
            // succeeds, on fewer threads, or fails later saying so.
            if (threads_.empty())
                throw;
            break;
        }
    }
}

worker_pool::~worker_pool()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_idle(lock);
        ending_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void worker_pool::wait_idle(std::unique_lock<std::mutex>& lock)
{
    if (running_.load(std::memory_order_acquire) == 0)
        return;
    lock.unlock();
    watch(watch_, [this] { return running_.load(std::memory_order_acquire) == 0; });
    lock.lock();
    // The job's last thread takes the mutex after its count reaches zero: either this sees zero,
    // or that thread sees this one asleep and wakes it.
    while (running_.load(std::memory_order_acquire) != 0) {
        ++waiting_;
        done_.wait(lock);
        --waiting_;
    }
}

void worker_pool::start(std::function<void(std::size_t)> job)
{
    bool wake;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_idle(lock);
        job_ = std::move(job);
        fault_ = nullptr;
        running_.store(threads_.size(), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release); // the job and its count with it
        wake = sleeping_ > 0;
    }
    if (wake)
        wake_.notify_all();
}

void worker_pool::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    if (fault_)
        std::rethrow_exception(std::exchange(fault_, nullptr));
}

void worker_pool::serve(std::size_t index)
{
    std::size_t seen = 0;
    const auto called = [&] {
        return ending_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
        if (!watch(watch_, called)) {
            std::unique_lock<std::mutex> lock(mutex_);
            // A job is started, and the pool ended, under the mutex: either this sees it, or the
            // one who starts it sees this thread asleep and wakes it.
            while (!called()) {
                ++sleeping_;
                wake_.wait(lock);
                --sleeping_;
            }
        }
        if (ending_.load(std::memory_order_acquire))
            return;
        seen = generation_.load(std::memory_order_acquire);
        try {
            job_(index);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!fault_)
                fault_ = std::current_exception();
        }
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Only the job's end wakes whoever waits for it, and only when one sleeps.
            bool wake;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                wake = waiting_ > 0;
            }
            if (wake)
                done_.notify_all();
        }
    }
}

} // namespace kelvo::system
