/*
 * Maps whole pages with one inaccessible page after them and finds the data's start by counting
 * back from that page, so the start need not lie on a page boundary. The constructor does the
 * placing, and the destructor and move assignment both unmap through release(). A null base_ marks
 * an object that owns no mapping, which is how a move leaves its source.
 */
#include "standin/guarded_buffer.h"

#include "kelvo/system/large_pages.h"

#include <cstdint>
#include <new>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvo::standin {
namespace {

std::size_t page_size()
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

} // namespace

guarded_buffer::guarded_buffer(std::size_t bytes, std::size_t slack) : bytes_(bytes)
{
    const std::size_t page = page_size();
    // Rounded up to whole pages: with 4096-byte pages, 5000 bytes and no slack give 8192, and the
    // data starts at offset 3192. For 0 bytes and no slack only the guard page is mapped, and
    // data_ points at it rather than being null.
    const std::size_t usable = (bytes + slack + page - 1) / page * page;
    mapped_ = usable + page;
#if defined(_WIN32)
    base_ = VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base_ == nullptr)
        throw std::bad_alloc();
    DWORD old;
    VirtualProtect(static_cast<char*>(base_) + usable, page, PAGE_NOACCESS, &old);
#else
    // A frame-sized buffer is placed so that the page its data starts on begins a large page
    // (kelvo/system/large_pages.h).
    const std::size_t lead = (usable - slack - bytes) / page * page;
    const bool large = bytes >= system::large_page_threshold;
    void* start = large ? system::map_at_large_page(mapped_, lead)
                        : mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == nullptr || start == MAP_FAILED)
        throw std::bad_alloc();
    if (large)
        system::advise_large_pages(static_cast<char*>(start) + lead, usable - lead);
    base_ = start;
    mprotect(static_cast<char*>(base_) + usable, page, PROT_NONE);
#endif
    data_ = static_cast<char*>(base_) + usable - slack - bytes;
}

guarded_buffer::~guarded_buffer()
{
    release();
}

guarded_buffer::guarded_buffer(guarded_buffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

guarded_buffer& guarded_buffer::operator=(guarded_buffer&& other) noexcept
{
    // Without this test a self-move would unmap the buffer it is meant to keep.
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void guarded_buffer::release()
{
    if (base_ == nullptr)
        return;
#if defined(_WIN32)
    // MEM_RELEASE takes the address VirtualAlloc returned and a size of 0, so base_ is kept apart
    // from data_.
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
    base_ = nullptr;
}

} // namespace kelvo::standin
