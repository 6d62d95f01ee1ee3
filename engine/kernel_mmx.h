// The integer part both builds' vector kernels share: distances, weights and weighted sums with MMX
// and the integer SSE extensions, the pixel and row loops, the loads and stores at row and image ends.
//
// A build supplies its normalisation and its way of clearing the MMX state:
//
//   struct isa {
//       static __m64 normalise(__m64 a0, __m64 a1, const recip_pair* factor); // packed y, cb, cr, -
//       static void clear_state();
//   };
//
// and instantiates smooth<isa, R> for R = 1 .. 7. Each instantiation has its 2R neighbours written
// out at compile time, outermost pair first; nothing loops over frames.
//
// The file is compiled with each build's own instruction-set flags. The Athlon has the integer SSE
// extensions (pshufw, pinsrw, pextrw, movntq, prefetchnta) but not SSE, and the compiler's intrinsics
// for them are declared for SSE only, so they are reached through builtins that both accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <mmintrin.h>

#include "engine/kernel_state.h"

#define KELVO_KERNEL_INLINE inline __attribute__((always_inline))

namespace kelvo::mmx {

using words = short __attribute__((vector_size(8)));

constexpr std::intptr_t pixel_bytes = sizeof(PIXEL_YC);
// How far ahead of the pixel being read the sources are prefetched.
constexpr std::intptr_t prefetch_ahead = 384;

template <int Imm>
KELVO_KERNEL_INLINE __m64 shuffle_words(__m64 v)
{
    return reinterpret_cast<__m64>(__builtin_ia32_pshufw(reinterpret_cast<words>(v), Imm));
}

KELVO_KERNEL_INLINE void prefetch(const char* p)
{
    __builtin_prefetch(p, 0, 0); // prefetchnta
}

// Eight bytes: y, cb, cr of the pixel and, in lane 3, the y of the pixel after it.
KELVO_KERNEL_INLINE __m64 load_pixel(const char* p)
{
    return *reinterpret_cast<const __m64_u*>(p);
}

// The pixel's own six bytes and nothing past them; lane 3 is 0. For the last pixel of an image.
KELVO_KERNEL_INLINE __m64 load_last_pixel(const char* p)
{
    std::int32_t y_cb;
    std::int16_t cr;
    std::memcpy(&y_cb, p, 4);
    std::memcpy(&cr, p + 4, 2);
    return reinterpret_cast<__m64>(
        __builtin_ia32_vec_set_v4hi(reinterpret_cast<words>(_mm_cvtsi32_si64(y_cb)), cr, 2));
}

// Eight bytes, non-temporal: lane 3 lands on the next pixel's y, which that pixel's store rewrites.
KELVO_KERNEL_INLINE void store_pixel(char* p, __m64 v)
{
    __builtin_ia32_movntq(reinterpret_cast<unsigned long long*>(p), reinterpret_cast<unsigned long long>(v));
}

// The pixel's six bytes only: the last pixel of a row, whose next bytes are padding or the next row.
KELVO_KERNEL_INLINE void store_last_pixel(char* p, __m64 v)
{
    const std::int32_t y_cb = _mm_cvtsi64_si32(v);
    const std::int16_t cr = static_cast<std::int16_t>(__builtin_ia32_vec_ext_v4hi(reinterpret_cast<words>(v), 2));
    std::memcpy(p, &y_cb, 4);
    std::memcpy(p + 4, &cr, 2);
}

// The 64-bit constants, read once per call.
struct constant_regs {
    __m64 component_mask, low_dword_mask, weight_unit, strength_shift;

    explicit constant_regs(const kernel_constants& k)
        : component_mask(as_m64(k.component_mask)), low_dword_mask(as_m64(k.low_dword_mask)),
          weight_unit(as_m64(k.weight_unit)), strength_shift(as_m64(k.strength_shift))
    {
    }

    static KELVO_KERNEL_INLINE __m64 as_m64(const std::uint64_t& v) { return *reinterpret_cast<const __m64*>(&v); }
};

// One pixel in flight: A0 = (y, cb), A1 = (cr, lane 3) as 32-bit sums, and the total weight.
struct pixel_sums {
    __m64 a0, a1;
    std::int32_t total;
};

// Weight of neighbour x against the centre c: 256 - (D >> s) by unsigned saturation, in lane 0.
KELVO_KERNEL_INLINE __m64 weight_of(__m64 x, __m64 c, const constant_regs& k)
{
    const __m64 d = _mm_and_si64(_mm_sub_pi16(x, c), k.component_mask); // wraps to 16 bits
    const __m64 squares = _mm_madd_pi16(d, d);                           // (dy^2 + dcb^2, dcr^2)
    // D in the low half. dy^2 + dcb^2 can reach 2^31, which pmaddwd leaves as 0x80000000: read
    // unsigned it is exact, and D stays below 2^32.
    const __m64 distance = _mm_and_si64(_mm_add_pi32(squares, shuffle_words<0x4E>(squares)), k.low_dword_mask);
    const __m64 shifted = _mm_srl_si64(distance, k.strength_shift); // a count of 64 or more gives 0
    // 256 or more saturates to at least 0x7FFF, and a shifted D of 2^31 or more to 0x8000; either
    // leaves weight 0.
    return _mm_subs_pu16(k.weight_unit, _mm_packs_pi32(shifted, shifted));
}

KELVO_KERNEL_INLINE void add_neighbour(pixel_sums& s, __m64 x, __m64 c, const constant_regs& k)
{
    const __m64 w = weight_of(x, c, k);
    s.total += _mm_cvtsi64_si32(w);
    const __m64 ws = shuffle_words<0x00>(w);
    const __m64 lo = _mm_mullo_pi16(x, ws);
    const __m64 hi = _mm_mulhi_pi16(x, ws);
    s.a0 = _mm_add_pi32(s.a0, _mm_unpacklo_pi16(lo, hi));
    s.a1 = _mm_add_pi32(s.a1, _mm_unpackhi_pi16(lo, hi));
}

// The centre weighs 256: its lanes sign-extended and shifted left by 8.
KELVO_KERNEL_INLINE void add_centre(pixel_sums& s, __m64 c)
{
    const __m64 zero = _mm_setzero_si64();
    s.total += 256;
    s.a0 = _mm_add_pi32(s.a0, _mm_srai_pi32(_mm_unpacklo_pi16(zero, c), 8));
    s.a1 = _mm_add_pi32(s.a1, _mm_srai_pi32(_mm_unpackhi_pi16(zero, c), 8));
}

enum class reach { full, last }; // full: eight-byte loads; last: the image's last pixel, six bytes

template <reach Reach>
KELVO_KERNEL_INLINE __m64 load(const char* p)
{
    if constexpr (Reach == reach::full)
        return load_pixel(p);
    else
        return load_last_pixel(p);
}

// The window of one row: slot pointers at the row's first pixel; pixels are addressed by a byte
// offset shared by all slots.
template <int Range>
struct row_window {
    static constexpr int slots = 2 * Range + 1;
    const char* slot[slots];
};

// Pixels [0, Pixels) in flight at once, at byte offsets off, off + 6, ...: each neighbour pair is
// taken for every pixel before the next pair, so the pixels' work is independent and overlaps.
template <class Isa, int Range, int Pixels, reach Reach, bool EndsRow>
struct pixel_group {
    static constexpr int slots = 2 * Range + 1;

    // Only the group's final pixel can be the last of its row.
    template <std::size_t P>
    static KELVO_KERNEL_INLINE void store(char* p, __m64 v)
    {
        if constexpr (EndsRow && P + 1 == Pixels)
            store_last_pixel(p, v);
        else
            store_pixel(p, v);
    }

    template <std::size_t P>
    static KELVO_KERNEL_INLINE void neighbour(pixel_sums (&s)[Pixels], const __m64 (&c)[Pixels],
                                              const char* slot, std::intptr_t off, const constant_regs& k)
    {
        add_neighbour(s[P], load<Reach>(slot + off + static_cast<std::intptr_t>(P) * pixel_bytes), c[P], k);
    }

    template <int Slot, std::size_t... P>
    static KELVO_KERNEL_INLINE void slot_for_all(pixel_sums (&s)[Pixels], const __m64 (&c)[Pixels],
                                                 const row_window<Range>& win, std::intptr_t off,
                                                 const constant_regs& k, std::index_sequence<P...>)
    {
        prefetch(win.slot[Slot] + off + prefetch_ahead);
        (neighbour<P>(s, c, win.slot[Slot], off, k), ...);
    }

    template <std::size_t... Pair, std::size_t... P>
    static KELVO_KERNEL_INLINE void pairs(pixel_sums (&s)[Pixels], const __m64 (&c)[Pixels],
                                          const row_window<Range>& win, std::intptr_t off,
                                          const constant_regs& k, std::index_sequence<Pair...>,
                                          std::index_sequence<P...> pixels)
    {
        // Slots k and 2r - k for k = 0 .. r - 1: from the outermost pair inward.
        ((slot_for_all<static_cast<int>(Pair)>(s, c, win, off, k, pixels),
          slot_for_all<2 * Range - static_cast<int>(Pair)>(s, c, win, off, k, pixels)),
         ...);
    }

    template <std::size_t... P>
    static KELVO_KERNEL_INLINE void run(const row_window<Range>& win, std::intptr_t off, char* dest,
                                        const constant_regs& k, const recip_pair* recip,
                                        std::index_sequence<P...> pixels)
    {
        const char* centre = win.slot[Range];
        prefetch(centre + off + prefetch_ahead);
        const __m64 c[Pixels] = {load<Reach>(centre + off + static_cast<std::intptr_t>(P) * pixel_bytes)...};
        pixel_sums s[Pixels] = {(static_cast<void>(P), pixel_sums{_mm_setzero_si64(), _mm_setzero_si64(), 0})...};
        pairs(s, c, win, off, k, std::make_index_sequence<Range>{}, pixels);
        (add_centre(s[P], c[P]), ...);
        const __m64 out[Pixels] = {Isa::normalise(s[P].a0, s[P].a1, recip + s[P].total)...};
        (store<P>(dest + off + static_cast<std::intptr_t>(P) * pixel_bytes, out[P]), ...);
    }
};

template <class Isa, int Range, int Pixels, reach Reach, bool EndsRow>
KELVO_KERNEL_INLINE void filter_pixels(const row_window<Range>& win, std::intptr_t off, char* dest,
                                       const constant_regs& k, const recip_pair* recip)
{
    pixel_group<Isa, Range, Pixels, Reach, EndsRow>::run(win, off, dest, k, recip, std::make_index_sequence<Pixels>{});
}

// Filters one row of `width` pixels. Inside the row two pixels are in flight at a time with
// eight-byte loads and stores; the last pixel writes its six bytes only, and in the image's last
// row it also reads only six bytes of every slot.
template <class Isa, int Range, reach LastReach>
KELVO_KERNEL_INLINE void filter_row(const row_window<Range>& win, char* dest, std::int32_t width,
                                    const constant_regs& k, const recip_pair* recip)
{
    std::intptr_t off = 0;
    const std::int32_t inner = width - 1;
    for (std::int32_t n = inner >> 1; n > 0; --n, off += 2 * pixel_bytes)
        filter_pixels<Isa, Range, 2, reach::full, false>(win, off, dest, k, recip);
    if (inner & 1) {
        filter_pixels<Isa, Range, 1, reach::full, false>(win, off, dest, k, recip);
        off += pixel_bytes;
    }
    filter_pixels<Isa, Range, 1, LastReach, true>(win, off, dest, k, recip);
}

// The kernel for one range. The slot pointers and dest in the block are its cursors: after each row
// they are moved past it (dest also past the row gap), so after the call they point past the images.
// Needs width and height of at least 1.
template <class Isa, int Range>
void smooth(window_state& state, const kernel_constants& constants, const recip_pair* recip_table)
{
    constexpr int slots = 2 * Range + 1;
    const constant_regs k(constants);
    const std::int32_t width = state.geometry.width;
    const std::intptr_t row_bytes = static_cast<std::intptr_t>(width) * pixel_bytes;
    state.row_counter = state.geometry.height;
    do {
        row_window<Range> win;
        for (int i = 0; i < slots; ++i)
            win.slot[i] = reinterpret_cast<const char*>(state.window_frames[i]);
        char* dest = reinterpret_cast<char*>(state.geometry.dest);
        if (state.row_counter > 1)
            filter_row<Isa, Range, reach::full>(win, dest, width, k, recip_table);
        else
            filter_row<Isa, Range, reach::last>(win, dest, width, k, recip_table);
        for (int i = 0; i < slots; ++i)
            state.window_frames[i] = reinterpret_cast<const PIXEL_YC*>(win.slot[i] + row_bytes);
        state.geometry.dest = reinterpret_cast<PIXEL_YC*>(dest + row_bytes + state.geometry.row_gap);
    } while (--state.row_counter > 0);
    Isa::clear_state();
}

} // namespace kelvo::mmx
