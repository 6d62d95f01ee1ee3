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
// extensions (pshufw, pextrw, movntq, prefetchnta) but not SSE, and the compiler's intrinsics for
// them are declared for SSE only, so they are reached through builtins both builds accept, or
// through the neighbour step's assembly.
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
// Eight bytes anywhere in memory, as the instructions below read them (typedefs: clang ignores
// the alignment on a using-declaration).
typedef std::uint64_t qword __attribute__((may_alias, aligned(1)));
typedef int m64_unaligned __attribute__((vector_size(8), may_alias, aligned(1)));

constexpr std::intptr_t pixel_bytes = sizeof(PIXEL_YC);
// How far ahead of the pixel being read the sources are prefetched.
constexpr std::intptr_t prefetch_ahead = 384;

KELVO_KERNEL_INLINE void prefetch(const char* p)
{
    __builtin_prefetch(p, 0, 0); // prefetchnta
}

KELVO_KERNEL_INLINE const qword& pixel_at(const char* p)
{
    return *reinterpret_cast<const qword*>(p);
}

// The pixel's own six bytes and nothing past them, with lane 3 zero: the last pixel of an image.
KELVO_KERNEL_INLINE std::uint64_t stage_last_pixel(const char* p)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, 6);
    return v;
}

// Eight bytes, non-temporal: lane 3 lands on the next pixel's y, which that pixel's store rewrites.
KELVO_KERNEL_INLINE void store_pixel(char* p, __m64 v)
{
#if defined(__clang__) // the fuzz build: clang types the builtin otherwise and cannot emit it for the Athlon
    __asm__("movntq %[v], %[p]" : [p] "=m"(*reinterpret_cast<qword*>(p)) : [v] "y"(v));
#else
    __builtin_ia32_movntq(reinterpret_cast<unsigned long long*>(p), reinterpret_cast<unsigned long long>(v));
#endif
}

// Orders the non-temporal stores before whatever the caller stores next (say, a flag telling another
// thread the frame is done): they are weakly ordered. Both processors have it.
KELVO_KERNEL_INLINE void fence_stores()
{
    __builtin_ia32_sfence();
}

// The pixel's six bytes only: the last pixel of a row, whose next bytes are padding or the next row.
KELVO_KERNEL_INLINE void store_last_pixel(char* p, __m64 v)
{
    const std::int32_t y_cb = _mm_cvtsi64_si32(v);
    const auto cr = static_cast<std::int16_t>(__builtin_ia32_vec_ext_v4hi(reinterpret_cast<words>(v), 2));
    std::memcpy(p, &y_cb, 4);
    std::memcpy(p + 4, &cr, 2);
}

// The constants of the neighbour step, derived once per call from the build's kernel constants and
// kept on the kernel's stack.
struct alignas(8) step_constants {
    std::uint64_t component_mask; // keeps y, cb, cr; clears lane 3
    std::uint64_t weight_units;   // 256 in every lane: the weight comes out broadcast
    std::uint64_t zero;
    std::uint64_t weight_lane;    // 1 in lane 3: interleaved after cr, it makes lane 3 of A1 count weights
    std::uint64_t strength_shift;
};

KELVO_KERNEL_INLINE step_constants step_constants_of(const kernel_constants& k)
{
    return {k.component_mask, k.weight_unit * 0x0001000100010001ull, 0, 0x0001000000000000ull,
            k.strength_shift};
}

// One pixel in flight: A0 = (y, cb) and A1 = (cr, T) as 32-bit sums, T the total weight.
struct pixel_sums {
    __m64 a0, a1;
};

// The centre with lane 3 cleared, as every neighbour's difference is taken against it.
KELVO_KERNEL_INLINE __m64 masked_centre(const qword& centre, const step_constants& k)
{
    return _mm_and_si64(*reinterpret_cast<const m64_unaligned*>(&centre),
                        *reinterpret_cast<const __m64*>(&k.component_mask));
}

// One neighbour x of the centre c: its weight w = 256 - (D >> s) by saturation; w times its lanes
// added to A0 and A1, and w itself to T in lane 3 of A1.
//
// Written out instruction by instruction: with eight MMX registers and two pixels in flight the
// compiler spilled accumulators and copied registers; here the two pixels' four accumulators stay in
// registers and three temporaries do the rest. The steps:
//   x' = x & component_mask                        lane 3 (the next pixel's y) cleared
//   d = x' - c'                                    16-bit lanes, wrapping; c' the masked centre
//   (dy^2 + dcb^2, dcr^2) = pmaddwd d, d           dy^2 + dcb^2 may be 2^31: 0x80000000, exact as unsigned
//   D = low half + high half, in both halves       below 2^32, as unsigned
//   D >> s, 32-bit logical                         a count of 32 or more gives 0
//   w = 256 - packssdw(D >> s), every lane         unsigned saturation: 256 or more (0x7FFF) and
//                                                  2^31 or more (0x8000) both leave 0
//   (y, 0, cb, 0) and (cr, 0, 0, 1) from x'        interleaved with zero and with the weight lane
//   A0 += pmaddwd (y w, cb w); A1 += (cr w, w)     exact signed 16 x 16 -> 32-bit products
KELVO_KERNEL_INLINE void add_neighbour(pixel_sums& s, const qword& x, const __m64& c, const step_constants& k)
{
    __m64 t0, t1, t2;
    __asm__("movq      %[x], %[t0]\n\t"
            "pand      %[mask], %[t0]\n\t"
            "movq      %[t0], %[t1]\n\t"
            "psubw     %[c], %[t1]\n\t"
            "pmaddwd   %[t1], %[t1]\n\t"
            "pshufw    $0x4E, %[t1], %[t2]\n\t"
            "paddd     %[t2], %[t1]\n\t"
            "psrld     %[shift], %[t1]\n\t"
            "packssdw  %[t1], %[t1]\n\t"
            "movq      %[units], %[t2]\n\t"
            "psubusw   %[t1], %[t2]\n\t"
            "movq      %[t0], %[t1]\n\t"
            "punpcklwd %[zero], %[t0]\n\t"
            "punpckhwd %[lane], %[t1]\n\t"
            "pmaddwd   %[t2], %[t0]\n\t"
            "pmaddwd   %[t2], %[t1]\n\t"
            "paddd     %[t0], %[a0]\n\t"
            "paddd     %[t1], %[a1]"
            : [a0] "+y"(s.a0), [a1] "+y"(s.a1), [t0] "=&y"(t0), [t1] "=&y"(t1), [t2] "=&y"(t2)
            : [x] "m"(x), [c] "m"(c), [mask] "m"(k.component_mask), [units] "m"(k.weight_units),
              [zero] "m"(k.zero), [lane] "m"(k.weight_lane), [shift] "m"(k.strength_shift));
}

// The sums start with the centre, which weighs 256.
KELVO_KERNEL_INLINE pixel_sums centre_sums(__m64 c, const step_constants& k)
{
    const __m64 units = *reinterpret_cast<const __m64*>(&k.weight_units);
    const __m64 lane = *reinterpret_cast<const __m64*>(&k.weight_lane);
    return {_mm_madd_pi16(_mm_unpacklo_pi16(c, _mm_setzero_si64()), units),
            _mm_madd_pi16(_mm_unpackhi_pi16(c, lane), units)};
}

// T, the total weight, out of lane 3 of A1.
KELVO_KERNEL_INLINE std::int32_t total_of(const pixel_sums& s)
{
    return _mm_cvtsi64_si32(_mm_srli_si64(s.a1, 32));
}

// The window of one row: slot pointers at the row's first pixel; pixels are addressed by a byte
// offset shared by all slots.
template <int Range>
struct row_window {
    static constexpr int slots = 2 * Range + 1;
    const char* slot[slots];
};

enum class reach { full, last }; // full: eight bytes per pixel; last: the image's last pixel, six

// Where the kernel finds the pixels of a group: in the images, eight bytes each, or for the image's
// last pixel in a copy of its six bytes.
template <int Range, reach Reach>
struct pixel_source;

template <int Range>
struct pixel_source<Range, reach::full> {
    pixel_source(const row_window<Range>& w, std::intptr_t o) : win(w), off(o) {}
    KELVO_KERNEL_INLINE const qword& at(int slot, std::size_t pixel) const
    {
        return pixel_at(win.slot[slot] + off + static_cast<std::intptr_t>(pixel) * pixel_bytes);
    }
    KELVO_KERNEL_INLINE void prefetch_ahead_of(int slot) const { prefetch(win.slot[slot] + off + prefetch_ahead); }

    const row_window<Range>& win;
    std::intptr_t off;
};

template <int Range>
struct pixel_source<Range, reach::last> {
    pixel_source(const row_window<Range>& win, std::intptr_t off)
    {
        for (int i = 0; i < row_window<Range>::slots; ++i)
            staged[i] = stage_last_pixel(win.slot[i] + off);
    }
    KELVO_KERNEL_INLINE const qword& at(int slot, std::size_t) const { return staged[slot]; }
    KELVO_KERNEL_INLINE void prefetch_ahead_of(int) const {}

    std::uint64_t staged[row_window<Range>::slots];
};

// Pixels [0, Pixels) in flight at once, at byte offsets off, off + 6, ...: each neighbour is taken
// for every pixel before the next, so the pixels' work is independent and overlaps.
template <class Isa, int Range, int Pixels, reach Reach, bool EndsRow>
struct pixel_group {
    using source = pixel_source<Range, Reach>;

    // Only the group's final pixel can be the last of its row.
    template <std::size_t P>
    static KELVO_KERNEL_INLINE void store(char* p, __m64 v)
    {
        if constexpr (EndsRow && P + 1 == Pixels)
            store_last_pixel(p, v);
        else
            store_pixel(p, v);
    }

    template <int Slot, std::size_t... P>
    static KELVO_KERNEL_INLINE void slot_for_all(pixel_sums (&s)[Pixels], const source& src, const __m64 (&c)[Pixels],
                                                 const step_constants& k, std::index_sequence<P...>)
    {
        src.prefetch_ahead_of(Slot);
        (add_neighbour(s[P], src.at(Slot, P), c[P], k), ...);
    }

    template <std::size_t... Pair, std::size_t... P>
    static KELVO_KERNEL_INLINE void pairs(pixel_sums (&s)[Pixels], const source& src, const __m64 (&c)[Pixels],
                                          const step_constants& k, std::index_sequence<Pair...>,
                                          std::index_sequence<P...> pixels)
    {
        // Slots k and 2r - k for k = 0 .. r - 1: from the outermost pair inward, each slot for
        // every pixel of the group before the next slot. For range 2 and two pixels (c the masked
        // centres, x_i,p pixel p of slot i) the fold expands to
        //   prefetch slot 0; add_neighbour(s[0], x_0,0, c[0]); add_neighbour(s[1], x_0,1, c[1]);
        //   prefetch slot 4; add_neighbour(s[0], x_4,0, c[0]); add_neighbour(s[1], x_4,1, c[1]);
        //   prefetch slot 1; add_neighbour(s[0], x_1,0, c[0]); add_neighbour(s[1], x_1,1, c[1]);
        //   prefetch slot 3; add_neighbour(s[0], x_3,0, c[0]); add_neighbour(s[1], x_3,1, c[1]);
        // and the centre, slot 2, is in the sums from the start (centre_sums).
        ((slot_for_all<static_cast<int>(Pair)>(s, src, c, k, pixels),
          slot_for_all<2 * Range - static_cast<int>(Pair)>(s, src, c, k, pixels)),
         ...);
    }

    template <std::size_t... P>
    static KELVO_KERNEL_INLINE void run(const row_window<Range>& win, std::intptr_t off, char* dest,
                                        const step_constants& k, const recip_pair* recip,
                                        std::index_sequence<P...> pixels)
    {
        const source src(win, off);
        src.prefetch_ahead_of(Range);
        const __m64 c[Pixels] = {masked_centre(src.at(Range, P), k)...}; // on the stack, read by the steps
        pixel_sums s[Pixels] = {centre_sums(c[P], k)...};
        pairs(s, src, c, k, std::make_index_sequence<Range>{}, pixels);
        const __m64 out[Pixels] = {Isa::normalise(s[P].a0, s[P].a1, recip + total_of(s[P]))...};
        (store<P>(dest + off + static_cast<std::intptr_t>(P) * pixel_bytes, out[P]), ...);
    }
};

template <class Isa, int Range, int Pixels, reach Reach, bool EndsRow>
KELVO_KERNEL_INLINE void filter_pixels(const row_window<Range>& win, std::intptr_t off, char* dest,
                                       const step_constants& k, const recip_pair* recip)
{
    pixel_group<Isa, Range, Pixels, Reach, EndsRow>::run(win, off, dest, k, recip,
                                                         std::make_index_sequence<Pixels>{});
}

// Filters one row of `width` pixels. Inside the row two pixels are in flight at a time with
// eight-byte loads and stores; the last pixel writes its six bytes only, and in the image's last
// row it also reads only six bytes of every slot.
template <class Isa, int Range, reach LastReach>
KELVO_KERNEL_INLINE void filter_row(const row_window<Range>& win, char* dest, std::int32_t width,
                                    const step_constants& k, const recip_pair* recip)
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
    const step_constants k = step_constants_of(constants); // on the stack: no register of its own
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
    fence_stores();
    Isa::clear_state();
}

} // namespace kelvo::mmx
