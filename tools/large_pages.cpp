#include "tools/large_pages.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvo::host {
namespace {

#if defined(__linux__)
constexpr std::size_t large_page = large_page_bytes;

std::size_t round_up(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}
#endif

} // namespace

void advise_large_pages(void* p, std::size_t bytes) noexcept
{
#if defined(__linux__)
    const auto start = round_up(reinterpret_cast<std::uintptr_t>(p), large_page);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / large_page * large_page;
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // a hint: failure is harmless
#else
    (void)p;
    (void)bytes;
#endif
}

void* allocate_frame_memory(std::size_t bytes)
{
#if defined(__linux__)
    if (bytes >= large_page_threshold) {
        // Mapped with a large page's worth to spare, and the spare cut off both sides so that what
        // stays starts and ends on a large-page boundary.
        const std::size_t size = round_up(bytes, large_page);
        void* mapped = mmap(nullptr, size + large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t start = round_up(base, large_page);
        if (start > base)
            munmap(mapped, start - base);
        if (const std::uintptr_t tail = base + size + large_page - (start + size); tail > 0)
            munmap(reinterpret_cast<void*>(start + size), tail);
        advise_large_pages(reinterpret_cast<void*>(start), size);
        return reinterpret_cast<void*>(start);
    }
#endif
    // 64-byte aligned, as the large-page path is, so that vector code sees one alignment.
    void* p = nullptr;
#if defined(_WIN32)
    p = _aligned_malloc(bytes == 0 ? 1 : bytes, 64);
#else
    if (posix_memalign(&p, 64, bytes == 0 ? 1 : bytes) != 0)
        p = nullptr;
#endif
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void free_frame_memory(void* p, std::size_t bytes) noexcept
{
    if (p == nullptr)
        return;
#if defined(__linux__)
    if (bytes >= large_page_threshold) {
        munmap(p, round_up(bytes, large_page));
        return;
    }
#else
    (void)bytes;
#endif
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

} // namespace kelvo::host
