// Memory that ends at an inaccessible page: exactly there, so one byte read or written past the end
// faults, or `slack` bytes before it, so that buffers of one size can start at different offsets
// modulo the page size (reads of equal offsets in many buffers at once contend for the same cache
// sets and store-forwarding checks).
#pragma once

#include <cstddef>

namespace kelvo::standin {

class guarded_buffer {
public:
    explicit guarded_buffer(std::size_t bytes, std::size_t slack = 0);
    ~guarded_buffer();
    guarded_buffer(guarded_buffer&& other) noexcept;
    guarded_buffer& operator=(guarded_buffer&& other) noexcept;
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return bytes_; }

private:
    void release();

    void* base_ = nullptr;      // start of the mapping
    std::size_t mapped_ = 0;    // bytes mapped, guard page included
    void* data_ = nullptr;      // data ends where the guard page begins
    std::size_t bytes_ = 0;
};

} // namespace kelvo::standin
