// Memory for whole frames, backed by the system's large pages where it has them.
//
// A 1080p frame is 3 to 12 MiB; touched for the first time in 4 KiB pages it costs one page fault
// per 4 KiB, and a run of kelvo touches a few hundred MiB of such buffers before its first frame is
// out (on Linux that was a quarter of a 50-frame run). Linux backs a mapping with 2 MiB pages where
// it is asked to (madvise MADV_HUGEPAGE, transparent huge pages in "madvise" mode) and the range is
// 2 MiB-aligned: these buffers are placed so, and so are rounded up to 2 MiB. Elsewhere, or for
// small sizes, they are plain allocations. The memory is not zeroed by this code (the system's fresh
// pages are).
#pragma once

#include <cstddef>

namespace kelvo::system {

// The size from which buffers are placed on large pages.
constexpr std::size_t large_page_threshold = std::size_t{1} << 20;
// The large pages' size (x86-64 and i386 Linux with PAE: 2 MiB).
constexpr std::size_t large_page_bytes = std::size_t{2} << 20;

// `bytes` of memory, 64-byte aligned; throws std::bad_alloc. Free with free_frame_memory and the
// same size.
void* allocate_frame_memory(std::size_t bytes);
void free_frame_memory(void* p, std::size_t bytes) noexcept;

// Asks for large pages over the 2 MiB-aligned part of [p, p + bytes), on Linux; nothing elsewhere.
void advise_large_pages(void* p, std::size_t bytes) noexcept;

#if !defined(_WIN32)
// A private anonymous read-write mapping of `size` bytes (a multiple of the page size) whose byte
// `lead` (a multiple of the page size, below `size`) begins a large page: mapped with a large page
// to spare, the spare cut off both sides. nullptr when there is no memory for it; munmap(p, size)
// releases it.
void* map_at_large_page(std::size_t size, std::size_t lead) noexcept;
#endif

} // namespace kelvo::system
