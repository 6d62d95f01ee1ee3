/*
 * Hands out frame buffers and takes them back by one of two routes, chosen on Linux by size alone:
 * an anonymous mapping aligned to a large page, or an aligned heap block. Nothing records the
 * route taken, so free_frame_memory repeats the choice from its byte count, which must equal the
 * one allocated.
 */
#include "kelvo/system/large_pages.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace kelvo::system {
namespace {

constexpr std::size_t large_page = large_page_bytes;

[[maybe_unused]] std::size_t round_up(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}

} // namespace

void advise_large_pages(void* p, std::size_t bytes) noexcept
{
#if defined(__linux__)
    // Rounding inwards keeps memory outside the caller's range unadvised: 3 MiB starting at 1 MiB
    // leaves 2 to 4 MiB.
    const auto start = round_up(reinterpret_cast<std::uintptr_t>(p), large_page);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / large_page * large_page;
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // a hint: failure is harmless
#else
    (void)p;
    (void)bytes;
#endif
}

#if !defined(_WIN32)
void* map_at_large_page(std::size_t size, std::size_t lead) noexcept
{
    void* mapped = mmap(nullptr, size + large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char* const base = static_cast<char*>(mapped);
    const auto at = reinterpret_cast<std::uintptr_t>(base) + lead;
    // With lead 0 and base 0x201000 the remainder is 0x1000, so start moves up 0x1FF000 to
    // 0x400000. The outer % makes the move 0, not a whole large page, when base + lead is already
    // aligned.
    char* const start = base + (large_page - at % large_page) % large_page;
    if (start > base)
        munmap(base, static_cast<std::size_t>(start - base));
    if (char* const end = base + size + large_page; end > start + size)
        munmap(start + size, static_cast<std::size_t>(end - (start + size)));
    return start;
}
#endif

void* allocate_frame_memory(std::size_t bytes)
{
#if defined(__linux__)
    if (bytes >= large_page_threshold) {
        const std::size_t size = round_up(bytes, large_page);
        void* start = map_at_large_page(size, 0);
        if (start == nullptr)
            throw std::bad_alloc();
        advise_large_pages(start, size);
        return start;
    }
#endif
    // 64-byte aligned, as the large-page path is, so that vector code sees one alignment.
    void* p = nullptr;
#if defined(_WIN32)
    p = _aligned_malloc(bytes == 0 ? 1 : bytes, 64);
#else
    // A request for zero bytes asks for one, so a null p means only failure.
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
        // The length is rounded as at allocation: a 3 MiB buffer occupies 4 MiB, and its last 1
        // MiB would otherwise stay mapped.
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

} // namespace kelvo::system
