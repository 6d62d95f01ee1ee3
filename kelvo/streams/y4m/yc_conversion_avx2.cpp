// The conversion's AVX2 code (sixteen samples a step): the primitives under which
// yc_conversion_x86.inc's row loops are compiled. Every function carries its instruction set as a target attribute, so the rest of
// the program stays at the baseline and runs on any processor; the entry points realign the stack,
// which a 32-bit Windows caller leaves at 4 bytes, and everything they call is inlined into them.
// Pixels go in and out of their interleaved form in whole vectors: each component's words are
// placed with one vpshufb, blended into the three 16-byte parts of each lane, and 96 bytes stored
// or loaded for sixteen pixels.
#include "kelvo/streams/y4m/yc_conversion_x86.h"

namespace kelvo::streams::y4m::rows {

#if KELVO_X86_VECTORS

namespace avx2 {
#define KELVO_VEC __attribute__((always_inline, target("avx2"))) inline
#define KELVO_VEC_ENTRY __attribute__((noinline, target("avx2"), force_align_arg_pointer))

using vec = __m256i;
constexpr std::int32_t lanes = 16;

KELVO_VEC vec zero() { return _mm256_setzero_si256(); }
KELVO_VEC vec set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
KELVO_VEC vec set32(int v) { return _mm256_set1_epi32(v); }
KELVO_VEC vec pair_of(const byte_line& b)
{
    return set32(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(b.high)) << 16 |
                                  static_cast<std::uint16_t>(b.low)));
}
KELVO_VEC vec load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
KELVO_VEC void store(void* p, vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
KELVO_VEC vec add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
KELVO_VEC vec sub32(vec a, vec b) { return _mm256_sub_epi32(a, b); }
KELVO_VEC vec sub16(vec a, vec b) { return _mm256_sub_epi16(a, b); }
KELVO_VEC vec add16(vec a, vec b) { return _mm256_add_epi16(a, b); }
KELVO_VEC vec cmpeq16(vec a, vec b) { return _mm256_cmpeq_epi16(a, b); }
KELVO_VEC vec select(vec mask, vec a, vec b) { return _mm256_blendv_epi8(b, a, mask); }
KELVO_VEC vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
KELVO_VEC vec andnot_(vec a, vec b) { return _mm256_andnot_si256(a, b); }
KELVO_VEC vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
template <int N> KELVO_VEC vec slli32(vec a) { return _mm256_slli_epi32(a, N); }
template <int N> KELVO_VEC vec srai32(vec a) { return _mm256_srai_epi32(a, N); }
KELVO_VEC vec sra32(vec a, int n) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(n)); }
KELVO_VEC vec cmpgt32(vec a, vec b) { return _mm256_cmpgt_epi32(a, b); }
KELVO_VEC vec madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
// Unpacks and packs work within each 128-bit half, so a pack undoes an unpack's order.
KELVO_VEC vec unpacklo16(vec a, vec b) { return _mm256_unpacklo_epi16(a, b); }
KELVO_VEC vec unpackhi16(vec a, vec b) { return _mm256_unpackhi_epi16(a, b); }
KELVO_VEC vec min16(vec a, vec b) { return _mm256_min_epi16(a, b); }
KELVO_VEC vec max16(vec a, vec b) { return _mm256_max_epi16(a, b); }
KELVO_VEC vec min_u16(vec a, vec b) { return _mm256_min_epu16(a, b); }
KELVO_VEC vec packs32(vec lo, vec hi) { return _mm256_packs_epi32(lo, hi); }
KELVO_VEC vec packs32_in_order(vec a, vec b) { return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8); }
KELVO_VEC vec pack_u16(vec lo, vec hi) { return _mm256_packus_epi32(lo, hi); }

struct line_vecs {
    bool single;
    __m256 shift, scale;
    __m256d a, b;
    vec bias;
    vec pair, add;
};

KELVO_VEC line_vecs vecs_of(const forward_line& f, const byte_line& b)
{
    return {f.single,      _mm256_set1_ps(f.shift), _mm256_set1_ps(f.scale), _mm256_set1_pd(f.a), _mm256_set1_pd(f.b),
            set16(f.bias), pair_of(b),              set32(b.add)};
}

template <bool Single>
KELVO_VEC vec line(vec x, const line_vecs& f)
{
    if (Single)
        return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(x), f.shift), f.scale));
    const __m128i lo =
        _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)), f.a), f.b));
    const __m128i hi = _mm256_cvttpd_epi32(
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)), f.a), f.b));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

KELVO_VEC vec load_samples(const std::uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
KELVO_VEC vec load_samples(const std::uint16_t* p) { return load(p); }
KELVO_VEC void store_samples(std::uint8_t* p, vec v)
{
    const vec bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
}
KELVO_VEC void store_samples(std::uint16_t* p, vec v) { store(p, v); }

template <int ShiftX>
KELVO_VEC vec expand(const std::int16_t* p)
{
    if constexpr (ShiftX == 0) {
        return load(p);
    } else if constexpr (ShiftX == 1) {
        const vec v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    } else {
        const vec v = _mm256_cvtepu16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const vec pairs = _mm256_or_si256(v, _mm256_slli_epi64(v, 16));
        return _mm256_or_si256(pairs, _mm256_slli_epi64(pairs, 32));
    }
}

template <int ShiftX>
KELVO_VEC void add_sums(std::int32_t* sums, vec values)
{
    const vec pairs = _mm256_madd_epi16(values, _mm256_set1_epi16(1));
    if constexpr (ShiftX == 1) {
        store(sums, _mm256_add_epi32(load(sums), pairs));
    } else {
        const vec even = _mm256_add_epi32(pairs, _mm256_srli_epi64(pairs, 32));
        const __m128i quads = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(even, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        auto* at = reinterpret_cast<__m128i*>(sums);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), quads));
    }
}

// Pixels interleaved as PIXEL_YC, eight a 128-bit lane: 48 bytes in three parts of 16, word i of
// part k being component (8k + i) % 3 of pixel (8k + i) / 3. Word i of component c lies in only one
// part, k(i, c), so one vector can hold, at each word i, component c of the pixel that part k(i, c)
// needs there: a vpshufb of the component's plane makes it, and each part is two vpblendw of the
// three (the blend runs on more pipes than a shuffle). Loads take the same way back.
constexpr int part_at(int i, int comp)
{
    for (int k = 0; k < 3; ++k)
        if ((8 * k + i) % 3 == comp)
            return k;
    return -1;
}

struct byte_mask {
    std::int8_t bytes[32];
};

constexpr byte_mask mask_of(const int (&words)[8])
{
    byte_mask m{};
    for (int lane = 0; lane < 2; ++lane)
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 2; ++b)
                m.bytes[16 * lane + 2 * i + b] = static_cast<std::int8_t>(2 * words[i] + b);
    return m;
}

// Component comp's words placed for the parts, from its plane (word w: pixel w); halved chroma
// instead holds cb of pixels 2w, 2w + 1 in word w and cr in word 4 + w.
constexpr byte_mask placed_mask(int comp, bool halved)
{
    int words[8] = {};
    for (int i = 0; i < 8; ++i) {
        const int pixel = (8 * part_at(i, comp) + i) / 3;
        words[i] = !halved || comp == 0 ? pixel : pixel / 2 + (comp == 2 ? 4 : 0);
    }
    return mask_of(words);
}

// Component comp of the lane's eight pixels in order, from its words as placed for the parts.
constexpr byte_mask ordered_mask(int comp)
{
    int words[8] = {};
    for (int pixel = 0; pixel < 8; ++pixel)
        words[pixel] = (3 * pixel + comp) % 8;
    return mask_of(words);
}

// vpblendw's immediate: the words i for which `part` holds component comp.
constexpr int words_of(int part, int comp)
{
    int bits = 0;
    for (int i = 0; i < 8; ++i)
        if (part_at(i, comp) == part)
            bits |= 1 << i;
    return bits;
}

constexpr byte_mask placed[3] = {placed_mask(0, false), placed_mask(1, false), placed_mask(2, false)};
constexpr byte_mask placed_halved[2] = {placed_mask(1, true), placed_mask(2, true)};
constexpr byte_mask ordered[3] = {ordered_mask(0), ordered_mask(1), ordered_mask(2)};

KELVO_VEC vec shuffle(vec v, const byte_mask& m) { return _mm256_shuffle_epi8(v, load(m.bytes)); }

// Sixteen pixels' groups load and store exactly their 96 bytes.
constexpr std::int32_t group_reach = lanes;

// Part `part` of each lane from the three components' placed words.
template <int Part>
KELVO_VEC vec part_of(vec y, vec cb, vec cr)
{
    return _mm256_blend_epi16(_mm256_blend_epi16(y, cb, words_of(Part, 1)), cr, words_of(Part, 2));
}

// The three parts of each lane (pixels 0..7 low, 8..15 high) as the 96 bytes of sixteen pixels.
KELVO_VEC void store_parts(PIXEL_YC* p, vec y, vec cb, vec cr)
{
    const vec part0 = part_of<0>(y, cb, cr), part1 = part_of<1>(y, cb, cr), part2 = part_of<2>(y, cb, cr);
    auto* bytes = reinterpret_cast<unsigned char*>(p);
    store(bytes, _mm256_permute2x128_si256(part0, part1, 0x20));
    store(bytes + 32, _mm256_permute2x128_si256(part2, part0, 0x30));
    store(bytes + 64, _mm256_permute2x128_si256(part1, part2, 0x31));
}

KELVO_VEC void store_pixels(PIXEL_YC* p, vec y, vec cb, vec cr)
{
    store_parts(p, shuffle(y, placed[0]), shuffle(cb, placed[1]), shuffle(cr, placed[2]));
}

// Sixteen pixels whose chroma covers two pixels each: cb and cr of pixel pair j at cbs[j], crs[j].
KELVO_VEC void store_pixels_halved(PIXEL_YC* p, vec y, const std::int16_t* cbs, const std::int16_t* crs)
{
    // cb 0..3, cr 0..3 | cb 4..7, cr 4..7
    const vec chroma = _mm256_permute4x64_epi64(
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cbs))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(crs)), 1),
        0xD8);
    store_parts(p, shuffle(y, placed[0]), shuffle(chroma, placed_halved[0]), shuffle(chroma, placed_halved[1]));
}

KELVO_VEC vec lanes_of(const unsigned char* low, const unsigned char* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Component C of each lane's pixels, in order, from the lane's three parts.
template <int C>
KELVO_VEC vec component_of(vec part0, vec part1, vec part2)
{
    return shuffle(_mm256_blend_epi16(_mm256_blend_epi16(part0, part1, words_of(1, C)), part2, words_of(2, C)),
                   ordered[C]);
}

KELVO_VEC void load_pixels(const PIXEL_YC* p, vec& y, vec& cb, vec& cr)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const vec a = lanes_of(bytes, bytes + 48), b = lanes_of(bytes + 16, bytes + 64);
    const vec c = lanes_of(bytes + 32, bytes + 80);
    y = component_of<0>(a, b, c);
    cb = component_of<1>(a, b, c);
    cr = component_of<2>(a, b, c);
}

// round_half_up(v * span / 4096) for spans up to short_span_max, with factor_of(span).
constexpr std::int32_t short_span_max = 4095;
KELVO_VEC vec factor_of(std::int32_t span) { return set16(8 * span); }
KELVO_VEC vec scale_back(vec v, vec factor) { return _mm256_mulhrs_epi16(v, factor); }
KELVO_VEC vec adds16(vec a, vec b) { return _mm256_adds_epi16(a, b); }

#include "kelvo/streams/y4m/yc_conversion_x86.inc"
#undef KELVO_VEC
#undef KELVO_VEC_ENTRY
} // namespace avx2

void to_yc_avx2(const format& fmt, const tables& t, const unsigned char* bytes, std::int32_t y0, std::int32_t y1,
                PIXEL_YC* out, std::ptrdiff_t pitch)
{
    avx2::to_yc(fmt, t, bytes, y0, y1, out, pitch);
}

void from_yc_avx2(const format& fmt, const tables& t, const PIXEL_YC* in, std::ptrdiff_t pitch,
                  const unsigned char* source, unsigned char* bytes, std::int32_t y0, std::int32_t y1)
{
    avx2::from_yc(fmt, t, in, pitch, source, bytes, y0, y1);
}

#endif

} // namespace kelvo::streams::y4m::rows
