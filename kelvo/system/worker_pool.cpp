#include "kelvo/system/worker_pool.h"

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kelvo::system {

worker_pool::worker_pool(std::size_t count)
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
        done_.wait(lock, [this] { return running_ == 0; });
        ending_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void worker_pool::start(std::function<void(std::size_t)> job)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
        job_ = std::move(job);
        fault_ = nullptr;
        running_ = threads_.size();
        ++generation_;
    }
    wake_.notify_all();
}

void worker_pool::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
    if (fault_)
        std::rethrow_exception(std::exchange(fault_, nullptr));
}

void worker_pool::serve(std::size_t index)
{
    std::size_t seen = 0;
    for (;;) {
        std::function<void(std::size_t)>* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return ending_ || generation_ != seen; });
            if (ending_)
                return;
            seen = generation_;
            job = &job_;
        }
        std::exception_ptr fault;
        try {
            (*job)(index);
        } catch (...) {
            fault = std::current_exception();
        }
        bool last;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (fault && !fault_)
                fault_ = fault;
            last = --running_ == 0;
        }
        // Only the job's end wakes whoever waits for it: every thread's end waking every thread
        // cost each call of the thread service a herd of wake-ups (under Wine each one a visit to
        // the system's server).
        if (last)
            done_.notify_all();
    }
}

} // namespace kelvo::system
