// The AVX2 build's kernels: the SSE build's results, sixteen pixels per step.
//
// A step reads 96 bytes of every slot, each 128-bit half's 48 in three 16-byte loads, and splits
// them into planes of y, cb and cr, sixteen 16-bit lanes each: the low 128-bit half holds pixels
// 0-7, the high half 8-15, and inside each half the lanes hold the pixels in the order
// 0 3 6 1 4 7 2 5, which is what the blends of the split leave; the store puts them back. The
// arithmetic is the SSE build's, lane for lane:
//   d                16-bit differences, wrapping
//   D                pmaddwd of (dy, dcb) and of (dcr, 0), added: dy^2 + dcb^2 may be 2^31
//                    (0x80000000), and the sum stays below 2^32, exact as unsigned
//   D >> s           32-bit logical, by the 64-bit count: 32 or more gives 0
//   w                256 - packssdw(D >> s) with unsigned saturation: 256 or more and 2^31 or more
//                    (negative as signed, packed to 0x8000) both give 0
//   sums             the pair's two slots interleaved, so that one pmaddwd adds w_k x_k + w_m x_m,
//                    exact in 32 bits; the centre's 256 c to start with
//   T                256 + the weights, in 16 bits (at most 3840)
//   normalisation    cvtdq2ps, mulps by recip_table[T].lo (entries 256 .. 3840 only) and
//                    cvtps2dq, each in the current rounding mode as the SSE build's cvtpi2ps,
//                    mulps and cvtps2pi; out of range gives 0x80000000 in both; then packssdw.
//                    The totals leave the register four at a time, in 64-bit words, and each
//                    entry is broadcast from the table and blended into its lane.
// Nothing here sets the rounding mode, and there is no FMA: a fused step would round once where
// the SSE build rounds twice.
//
// At ranges 1 to 4 a row is taken two steps at a time, interleaved pair by pair; from range 5 on
// two steps spill more than they gain. A row wider than a run of steps ends with one that overlaps
// the run before; a row narrower than a step is copied into a step of its own on the stack.
// Nothing outside the images and the destination rows is read or written. From range 5 on the
// results are streamed past the cache where the destination is 32-byte aligned.
//
// Measured on x86-64, AMD EPYC (Zen 3 class, about 3.1 GHz), one core, range 3, with the other
// cores of the machine busy: the steps are bound by their vector instructions, about 310 a step
// for four vector pipes. Over two 1080p rows, which stay in the level-2 cache as kelvo's bands do,
// the kernel runs at about 470 Mpx/s, about 105 cycles a step and as fast as the memory limit of
// a 1080p window (reading every byte of it once); over whole 1080p frames it reaches 0.65 of that
// limit, the misses it waits on not hidden behind its arithmetic. Tried and lost: a gather of the
// factors (8 % slower in cache), the totals through the stack or one extract each, scalar factor
// stores reloaded as vectors (the reload waits for the stores), software prefetch of every
// slot's lines 1 to 8 kB ahead (5 to 30 % slower at 1080p: the hardware prefetchers keep up with
// the 2r + 1 streams), weights from 16-bit distances (even), and streamed results below range 5.
//
// This file alone is compiled for AVX2; everything in it stays in this namespace, so that no
// function shared with the rest of the module is ever emitted here with wide instructions.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/kernels.h"

#define KELVO_AVX2_INLINE inline __attribute__((always_inline))
#if defined(__i386__)
// A 32-bit Windows host calls with the stack 4-byte aligned; the entry points realign it, so that
// the kernels' spills of wide registers can be aligned.
#define KELVO_AVX2_ENTRY __attribute__((force_align_arg_pointer))
#else
#define KELVO_AVX2_ENTRY
#endif

namespace kelvo::avx2 {
namespace {

constexpr std::int32_t step_pixels = 16;
constexpr std::intptr_t pixel_bytes = sizeof(PIXEL_YC);
constexpr std::intptr_t step_bytes = step_pixels * pixel_bytes; // 96

// One step's pixels of one slot, a plane per component.
struct planes {
    __m256i y, cb, cr;
};

// Masks for _mm256_blend_epi16: bit i takes word i of each half from the second operand.
constexpr int words_036 = 0x49, words_147 = 0x92, words_25 = 0x24;

// Where a step's results go: through the cache anywhere, or past it (32-byte aligned only).
enum class store_kind { cached, streamed };

template <store_kind Kind>
KELVO_AVX2_INLINE void store_32(char* p, __m256i v)
{
    if constexpr (Kind == store_kind::streamed)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Bytes 0-15 and 48-63 after p, in the low and the high half: a 16-byte load and an insert that
// loads, with none of the lane crossing a permute would cost.
KELVO_AVX2_INLINE __m256i load_halves(const char* p)
{
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 48), reinterpret_cast<const __m128i*>(p));
}

KELVO_AVX2_INLINE planes load_planes(const char* p)
{
    // Each half's 48 bytes in three registers: a its bytes 0-15, b 16-31, c 32-47.
    const __m256i a = load_halves(p), b = load_halves(p + 16), c = load_halves(p + 32);
    // Word i of a, b and c is word i, 8 + i and 16 + i of the half, whose component is its number
    // modulo 3: y comes from words 0 3 6 of a, 1 4 7 of b and 2 5 of c.
    const __m256i y = _mm256_blend_epi16(_mm256_blend_epi16(a, b, words_147), c, words_25);
    const __m256i cb = _mm256_blend_epi16(_mm256_blend_epi16(a, b, words_25), c, words_036);
    const __m256i cr = _mm256_blend_epi16(_mm256_blend_epi16(a, b, words_036), c, words_147);
    // cb holds the pixels of y one word later, cr two words later: rotated into y's order.
    return {y, _mm256_alignr_epi8(cb, cb, 2), _mm256_alignr_epi8(cr, cr, 4)};
}

// The inverse of load_planes.
template <store_kind Kind>
KELVO_AVX2_INLINE void store_planes(char* p, const planes& v)
{
    const __m256i cb = _mm256_alignr_epi8(v.cb, v.cb, 14), cr = _mm256_alignr_epi8(v.cr, v.cr, 12);
    const __m256i a = _mm256_blend_epi16(_mm256_blend_epi16(v.y, cb, words_147), cr, words_25);
    const __m256i b = _mm256_blend_epi16(_mm256_blend_epi16(v.y, cb, words_25), cr, words_036);
    const __m256i c = _mm256_blend_epi16(_mm256_blend_epi16(v.y, cb, words_036), cr, words_147);
    store_32<Kind>(p, _mm256_permute2x128_si256(a, b, 0x20));
    store_32<Kind>(p + 32, _mm256_blend_epi32(c, a, 0xF0));
    store_32<Kind>(p + 64, _mm256_permute2x128_si256(b, c, 0x31));
}

// What a step needs besides the pixels.
struct step_constants {
    __m128i shift;              // strength_shift, the 64-bit count
    __m256i units;              // 256 in every word
    const recip_pair* recip;
};

// The weight of every pixel of slot x against the centre c, one word each, in the planes' order.
KELVO_AVX2_INLINE __m256i weights(const planes& x, const planes& c, const step_constants& k)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i dy = _mm256_sub_epi16(x.y, c.y);
    const __m256i dcb = _mm256_sub_epi16(x.cb, c.cb);
    const __m256i dcr = _mm256_sub_epi16(x.cr, c.cr);
    const __m256i yb_lo = _mm256_unpacklo_epi16(dy, dcb), yb_hi = _mm256_unpackhi_epi16(dy, dcb);
    const __m256i r_lo = _mm256_unpacklo_epi16(dcr, zero), r_hi = _mm256_unpackhi_epi16(dcr, zero);
    const __m256i d_lo = _mm256_add_epi32(_mm256_madd_epi16(yb_lo, yb_lo), _mm256_madd_epi16(r_lo, r_lo));
    const __m256i d_hi = _mm256_add_epi32(_mm256_madd_epi16(yb_hi, yb_hi), _mm256_madd_epi16(r_hi, r_hi));
    // packssdw after unpacklo/unpackhi gives the words back in the planes' order.
    const __m256i dist = _mm256_packs_epi32(_mm256_srl_epi32(d_lo, k.shift), _mm256_srl_epi32(d_hi, k.shift));
    return _mm256_subs_epu16(k.units, dist);
}

// 32-bit sums of one step: *_lo for the pixels of the words 0-3 of each half, *_hi for 4-7, as
// unpacklo and unpackhi pair them; total holds T per word.
struct sums {
    __m256i y_lo, y_hi, cb_lo, cb_hi, cr_lo, cr_hi;
    __m256i total;
};

// 256 c as 32-bit values: c in the upper word, shifted down arithmetically by 8.
KELVO_AVX2_INLINE __m256i centre_lo(__m256i c)
{
    return _mm256_srai_epi32(_mm256_unpacklo_epi16(_mm256_setzero_si256(), c), 8);
}
KELVO_AVX2_INLINE __m256i centre_hi(__m256i c)
{
    return _mm256_srai_epi32(_mm256_unpackhi_epi16(_mm256_setzero_si256(), c), 8);
}

KELVO_AVX2_INLINE sums centre_sums(const planes& c, const step_constants& k)
{
    return {centre_lo(c.y), centre_hi(c.y), centre_lo(c.cb), centre_hi(c.cb), centre_lo(c.cr), centre_hi(c.cr), k.units};
}

KELVO_AVX2_INLINE void add_products(__m256i& lo, __m256i& hi, __m256i xk, __m256i xm, __m256i w_lo, __m256i w_hi)
{
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(xk, xm), w_lo));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(xk, xm), w_hi));
}

// Slots k and m, one pair of the window, into the sums.
KELVO_AVX2_INLINE void add_pair(sums& s, const planes& c, const char* slot_k, const char* slot_m,
                                const step_constants& k)
{
    const planes xk = load_planes(slot_k), xm = load_planes(slot_m);
    const __m256i wk = weights(xk, c, k), wm = weights(xm, c, k);
    s.total = _mm256_add_epi16(s.total, _mm256_add_epi16(wk, wm));
    const __m256i w_lo = _mm256_unpacklo_epi16(wk, wm), w_hi = _mm256_unpackhi_epi16(wk, wm);
    add_products(s.y_lo, s.y_hi, xk.y, xm.y, w_lo, w_hi);
    add_products(s.cb_lo, s.cb_hi, xk.cb, xm.cb, w_lo, w_hi);
    add_products(s.cr_lo, s.cr_hi, xk.cr, xm.cr, w_lo, w_hi);
}

KELVO_AVX2_INLINE __m256i quotient(__m256i sum, __m256 factor)
{
    return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), factor));
}

// Four totals, one per 16 bits, as the low and high halves of a 128-bit lane hold them.
#if defined(__x86_64__)
using four_totals = std::uint64_t;

KELVO_AVX2_INLINE void split_totals(__m128i t, four_totals& low, four_totals& high)
{
    low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(t));
    high = static_cast<std::uint64_t>(_mm_extract_epi64(t, 1));
}

KELVO_AVX2_INLINE std::uint32_t total_of(four_totals t, int i)
{
    return static_cast<std::uint32_t>(t >> (16 * i)) & 0xFFFF;
}
#else
// i386 has no 64-bit general registers: two 32-bit ones per four totals.
struct four_totals {
    std::uint32_t w01, w23;
};

KELVO_AVX2_INLINE void split_totals(__m128i t, four_totals& low, four_totals& high)
{
    low = {static_cast<std::uint32_t>(_mm_cvtsi128_si32(t)), static_cast<std::uint32_t>(_mm_extract_epi32(t, 1))};
    high = {static_cast<std::uint32_t>(_mm_extract_epi32(t, 2)), static_cast<std::uint32_t>(_mm_extract_epi32(t, 3))};
}

KELVO_AVX2_INLINE std::uint32_t total_of(four_totals t, int i)
{
    return ((i < 2 ? t.w01 : t.w23) >> (16 * (i & 1))) & 0xFFFF;
}
#endif

// recip_table[T].lo for the four totals of a (lanes 0-3) and the four of b (lanes 4-7): each entry
// broadcast straight from the table, which is a load alone, and blended into its lane. The totals
// reach the general registers four at a time: one extract per 64 bits, where extracting them one
// by one, or gathering the entries, costs a step more than the rest of its normalisation.
KELVO_AVX2_INLINE __m256 factors(four_totals a, four_totals b, const recip_pair* recip)
{
    auto entry = [recip](four_totals t, int i) { return _mm256_broadcast_ss(&recip[total_of(t, i)].lo); };
    const __m256 f01 = _mm256_blend_ps(entry(a, 0), entry(a, 1), 0x02);
    const __m256 f23 = _mm256_blend_ps(entry(a, 2), entry(a, 3), 0x08);
    const __m256 f45 = _mm256_blend_ps(entry(b, 0), entry(b, 1), 0x20);
    const __m256 f67 = _mm256_blend_ps(entry(b, 2), entry(b, 3), 0x80);
    return _mm256_blend_ps(_mm256_blend_ps(f01, f23, 0x0C), _mm256_blend_ps(f45, f67, 0xC0), 0xF0);
}

KELVO_AVX2_INLINE planes normalised(const sums& s, const step_constants& k)
{
    // The *_lo sums hold the pixels of words 0-3 of each half, the *_hi ones those of words 4-7.
    four_totals low_words_0_3, low_words_4_7, high_words_0_3, high_words_4_7;
    split_totals(_mm256_castsi256_si128(s.total), low_words_0_3, low_words_4_7);
    split_totals(_mm256_extracti128_si256(s.total, 1), high_words_0_3, high_words_4_7);
    const __m256 f_lo = factors(low_words_0_3, high_words_0_3, k.recip);
    const __m256 f_hi = factors(low_words_4_7, high_words_4_7, k.recip);
    return {_mm256_packs_epi32(quotient(s.y_lo, f_lo), quotient(s.y_hi, f_hi)),
            _mm256_packs_epi32(quotient(s.cb_lo, f_lo), quotient(s.cb_hi, f_hi)),
            _mm256_packs_epi32(quotient(s.cr_lo, f_lo), quotient(s.cr_hi, f_hi))};
}

template <int Range>
struct window {
    static constexpr int slots = 2 * Range + 1;
    const char* slot[slots];
};

// Slots p and 2r - p, one pair of the window, into the sums of each of Steps steps, the first at
// byte offset off, the others 96 bytes apart.
template <int Range, std::size_t... Step>
KELVO_AVX2_INLINE void add_pair_to_steps(sums* s, const planes* c, const window<Range>& win, std::size_t p,
                                         std::intptr_t off, const step_constants& k, std::index_sequence<Step...>)
{
    const std::intptr_t near = off + reinterpret_cast<std::intptr_t>(win.slot[p]);
    const std::intptr_t far = off + reinterpret_cast<std::intptr_t>(win.slot[2 * Range - p]);
    (add_pair(s[Step], c[Step], reinterpret_cast<const char*>(near + step_bytes * Step),
              reinterpret_cast<const char*>(far + step_bytes * Step), k),
     ...);
}

// Steps steps of sixteen pixels, the first at byte offset off of every slot, into dest. Two steps
// are interleaved pair by pair, so that one's loads and splits fill the time the other waits on
// its multiplies and its table loads.
template <store_kind Kind, int Range, std::size_t... Pair, std::size_t... Step>
KELVO_AVX2_INLINE void filter_steps(const window<Range>& win, std::intptr_t off, char* dest, const step_constants& k,
                                    std::index_sequence<Pair...>, std::index_sequence<Step...> steps)
{
    const planes c[] = {load_planes(win.slot[Range] + off + step_bytes * Step)...};
    sums s[] = {centre_sums(c[Step], k)...};
    // Slots p and 2r - p for p = 0 .. r - 1: from the outermost pair inward. For range 2 and one
    // step the folds expand to
    //   add_pair(s[0], c[0], slot[0] + off, slot[4] + off, k);
    //   add_pair(s[0], c[0], slot[1] + off, slot[3] + off, k);
    // after the centre, slot 2, has seeded the sums.
    (add_pair_to_steps(s, c, win, Pair, off, k, steps), ...);
    (store_planes<Kind>(dest + step_bytes * Step, normalised(s[Step], k)), ...);
}

template <store_kind Kind, int Range, std::size_t Steps = 1>
KELVO_AVX2_INLINE void filter_steps(const window<Range>& win, std::intptr_t off, char* dest, const step_constants& k)
{
    filter_steps<Kind>(win, off, dest, k, std::make_index_sequence<Range>{}, std::make_index_sequence<Steps>{});
}

// The byte offset of the first pixel of a row whose destination is 32-byte aligned: 6 i = -dest
// modulo 32 has a solution i below 16 whenever dest is even (3 times 11 is 1 modulo 16); -1 when
// dest is odd.
KELVO_AVX2_INLINE std::intptr_t first_aligned_pixel(const char* dest)
{
    const auto gap = static_cast<std::uintptr_t>(-reinterpret_cast<std::uintptr_t>(dest)) & 31;
    if (gap & 1)
        return -1;
    return pixel_bytes * static_cast<std::intptr_t>(((gap >> 1) * 11) & 15);
}

// Steps taken together (see filter_steps), per range.
template <int Range>
constexpr std::size_t steps_at_once = Range <= 4 ? 2 : 1;

// A row through the cache: runs of steps_at_once steps from its start, the last run ending at its
// end, so that it covers pixels of the run before it when the width is not a multiple of the run
// (it writes the same values there). A row narrower than a run takes single steps, one at its
// start and one ending at its end.
template <int Range>
KELVO_AVX2_INLINE void filter_row_cached(const window<Range>& win, std::intptr_t row, char* dest, std::intptr_t last,
                                         const step_constants& k)
{
    constexpr std::size_t steps = steps_at_once<Range>;
    constexpr std::intptr_t rest = (steps - 1) * step_bytes; // from a run's first step to its last
    if (last < rest) {
        filter_steps<store_kind::cached>(win, row, dest, k);
        if (last != 0)
            filter_steps<store_kind::cached>(win, row + last, dest + last, k);
        return;
    }
    std::intptr_t x = 0;
    for (; x + rest <= last; x += rest + step_bytes)
        filter_steps<store_kind::cached, Range, steps>(win, row + x, dest + x, k);
    if (x != last + step_bytes) // pixels left past the runs, fewer than a run's
        filter_steps<store_kind::cached, Range, steps>(win, row + last - rest, dest + last - rest, k);
}

// A row with the results streamed past the cache where the destination is 32-byte aligned. A step
// at the row's start (when the aligned ones start later) and one ending at its end (when they end
// earlier) go through the cache, and write the same values as the aligned ones where they overlap.
template <int Range>
KELVO_AVX2_INLINE void filter_row_streamed(const window<Range>& win, std::intptr_t row, char* dest,
                                           std::intptr_t last, const step_constants& k)
{
    const std::intptr_t aligned = first_aligned_pixel(dest);
    if (aligned < 0 || aligned > last) {
        filter_row_cached(win, row, dest, last, k);
        return;
    }
    if (aligned > 0)
        filter_steps<store_kind::cached>(win, row, dest, k);
    constexpr std::size_t steps = steps_at_once<Range>;
    constexpr std::intptr_t rest = (steps - 1) * step_bytes;
    std::intptr_t x = aligned;
    for (; x + rest <= last; x += rest + step_bytes)
        filter_steps<store_kind::streamed, Range, steps>(win, row + x, dest + x, k);
    for (; x <= last; x += step_bytes) // aligned steps left past the runs, fewer than a run's
        filter_steps<store_kind::streamed>(win, row + x, dest + x, k);
    if (x - step_bytes != last)
        filter_steps<store_kind::cached>(win, row + last, dest + last, k);
}

// From range 5 on (eleven source images or more, more than the ways of a level-1 cache set, which
// images at the same offset in their pages all share) the destination's lines are kept out of the
// cache: measured at 1080p that was 20 to 40 % faster on x86-64 and about even on i386. With fewer
// source images streaming cost up to 12 %.
template <int Range>
constexpr bool streams_results = Range >= 5;

// Rows of 16 pixels or more; nothing is read or written outside a row.
template <int Range>
KELVO_AVX2_INLINE void filter_wide_rows(const window<Range>& win, char* dest, std::int32_t height,
                                        std::intptr_t row_bytes, std::intptr_t dest_pitch, const step_constants& k)
{
    const std::intptr_t last = row_bytes - step_bytes;
    std::intptr_t row = 0;
    for (std::int32_t n = height; n > 0; --n, row += row_bytes, dest += dest_pitch) {
        if constexpr (streams_results<Range>)
            filter_row_streamed(win, row, dest, last, k);
        else
            filter_row_cached(win, row, dest, last, k);
    }
    if constexpr (streams_results<Range>)
        _mm_sfence(); // the streamed stores ordered before whatever the caller stores next
}

// Rows narrower than a step: each row's pixels of every slot copied into a step of its own, the
// rest of which stays zero, and only the row's pixels of the result copied out.
template <int Range>
KELVO_AVX2_INLINE void filter_narrow_rows(const window<Range>& win, char* dest, std::int32_t height,
                                          std::intptr_t row_bytes, std::intptr_t dest_pitch,
                                          const step_constants& k)
{
    alignas(32) char staged[window<Range>::slots][step_bytes] = {};
    alignas(32) char result[step_bytes];
    window<Range> staged_win;
    for (int i = 0; i < window<Range>::slots; ++i)
        staged_win.slot[i] = staged[i];
    std::intptr_t row = 0;
    for (std::int32_t n = height; n > 0; --n, row += row_bytes, dest += dest_pitch) {
        for (int i = 0; i < window<Range>::slots; ++i)
            __builtin_memcpy(staged[i], win.slot[i] + row, static_cast<std::size_t>(row_bytes));
        filter_steps<store_kind::cached>(staged_win, 0, result, k);
        __builtin_memcpy(dest, result, static_cast<std::size_t>(row_bytes));
    }
}

// The kernel for one range. Afterwards the block's slot pointers and dest point past the images,
// as the other builds' kernels leave them.
template <int Range>
KELVO_AVX2_ENTRY void smooth(window_state& state, const kernel_constants& constants, const recip_pair* recip_table)
{
    window<Range> win;
    for (int i = 0; i < window<Range>::slots; ++i)
        win.slot[i] = reinterpret_cast<const char*>(state.window_frames[i]);
    const std::int32_t width = state.geometry.width;
    const std::int32_t height = state.geometry.height > 0 ? state.geometry.height : 0; // an empty frame: nothing
    const std::intptr_t row_bytes = static_cast<std::intptr_t>(width) * pixel_bytes;
    const std::intptr_t dest_pitch = row_bytes + state.geometry.row_gap;
    char* const dest = reinterpret_cast<char*>(state.geometry.dest);
    const step_constants k = {_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&constants.strength_shift)),
                              _mm256_set1_epi16(256), recip_table};
    if (width >= step_pixels)
        filter_wide_rows(win, dest, height, row_bytes, dest_pitch, k);
    else if (width > 0)
        filter_narrow_rows(win, dest, height, row_bytes, dest_pitch, k);
    for (int i = 0; i < window<Range>::slots; ++i)
        state.window_frames[i] = reinterpret_cast<const PIXEL_YC*>(win.slot[i] + row_bytes * height);
    state.geometry.dest = reinterpret_cast<PIXEL_YC*>(dest + dest_pitch * height);
    state.row_counter = 0;
}

} // namespace

const kernel_fn smooth_kernels[max_range] = {smooth<1>, smooth<2>, smooth<3>, smooth<4>,
                                             smooth<5>, smooth<6>, smooth<7>};

} // namespace kelvo::avx2
