// Differential fuzzing of the kernels: a window, size, range, strength and rounding mode from the
// input, through the plain kernel and every vector kernel this processor runs, equal byte for byte
// over the whole destination, row padding included. The SSE and AVX2 kernels are held to the plain
// kernel with the SSE build's rounding in the chosen mode; the 3DNow! kernels (on an Athlon, or
// the emulated one) to the plain kernel with that build's rounding, on values whose sums stay below
// 2^24, where the emulator's PI2FD (to nearest, not toward zero) gives the hardware's results.
//
// Input: range, strength, width, height, a byte of rounding mode, row padding and value mode, then
// the pixels (missing bytes read as 0).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cpuid.h>

#include "engine/kernels.h"
#include "engine/plain_reference.h"
#include "fuzz/byte_source.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "kelvo/system/processor.h"
#include "standin/guarded_buffer.h"

namespace {

using kelvo::fuzz::byte_source;
using kelvo::fuzz::clamp16;
using namespace kelvo;

constexpr std::int32_t max_width = 40, max_height = 8;
constexpr std::int32_t emulator_exact = 4096; // |value| <= 4096: every sum of 15 weights of 256 below 2^24

[[maybe_unused]] bool processor_has_3dnow()
{
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (d >> 31) != 0;
}

// The window's frames, each in memory that ends at an inaccessible page.
struct window_frames {
    window_frames(int slots, std::size_t pixels)
    {
        for (int i = 0; i < slots; ++i)
            frames.emplace_back(pixels * sizeof(PIXEL_YC));
    }
    PIXEL_YC* frame(int i) const { return static_cast<PIXEL_YC*>(frames[i].data()); }
    std::vector<kelvo::standin::guarded_buffer> frames;
};

// A reciprocal table as a build sizes it, ending at an inaccessible page.
struct guarded_table {
    explicit guarded_table(std::size_t entries) : memory(entries * sizeof(recip_pair))
    {
        build_recip_table(data(), entries); // under the thread's start-up mode, nearest
    }
    recip_pair* data() const { return static_cast<recip_pair*>(memory.data()); }
    kelvo::standin::guarded_buffer memory;
};

struct frame_case {
    int range;
    std::uint32_t strength;
    std::int32_t width, height, max_w;
    const window_frames* window;
};

// The whole destination (height rows max_w apart, the padding between rows included) after one
// kernel, from the same starting bytes for every kernel.
std::vector<PIXEL_YC> run(const frame_case& c, const recip_pair* table, kernel_fn vector_kernel,
                          void (*plain)(const window_state&, int, const kernel_constants&, const recip_pair*))
{
    const std::size_t pixels = static_cast<std::size_t>(c.height - 1) * c.max_w + c.width;
    kelvo::standin::guarded_buffer dest(pixels * sizeof(PIXEL_YC));
    auto* out = static_cast<PIXEL_YC*>(dest.data());
    std::fill(out, out + pixels, PIXEL_YC{0x5A5A, -0x5A5B, 0x1234});
    window_state state{};
    for (int i = 0; i <= 2 * c.range; ++i)
        state.window_frames[i] = c.window->frame(i);
    state.geometry = {c.width, c.height, (c.max_w - c.width) * static_cast<std::int32_t>(sizeof(PIXEL_YC)), out};
    kernel_constants constants = initial_kernel_constants;
    constants.strength_shift = c.strength;
    if (vector_kernel)
        vector_kernel(state, constants, table);
    else
        plain(state, c.range, constants, table);
    return {out, out + pixels};
}

void expect_equal(const frame_case& c, const recip_pair* table, const kernel_fn* kernels,
                  void (*plain)(const window_state&, int, const kernel_constants&, const recip_pair*))
{
    const std::vector<PIXEL_YC> got = run(c, table, kernels[c.range - 1], plain), want = run(c, table, nullptr, plain);
    if (std::memcmp(got.data(), want.data(), want.size() * sizeof(PIXEL_YC)) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    byte_source in{data, size};
    const int range = 1 + in.next() % max_range;
    const std::uint32_t strength = in.next() % 32;
    const std::int32_t width = 1 + in.next() % max_width;
    const std::int32_t height = 1 + in.next() % max_height;
    const std::uint8_t shape = in.next();
    const auto mode = static_cast<kelvo::pipeline::rounding_mode>(shape & 3);
    const std::int32_t max_w = width + (shape >> 2 & 7);
    const int value_mode = shape >> 5 & 3;

    // Value modes: 0 every sample from the input; 1 and 2 the centre frame from the input and each
    // other frame near it (deltas of one byte, times 1 or 16), where weights take every value;
    // 3 the editor's ordinary ranges.
    const int slots = 2 * range + 1;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    window_frames window(slots, pixels), small(slots, pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        const PIXEL_YC centre = {in.next_word(), in.next_word(), in.next_word()};
        for (int i = 0; i < slots; ++i) {
            PIXEL_YC& px = window.frame(i)[p];
            if (value_mode == 0) {
                px = i == range ? centre : PIXEL_YC{in.next_word(), in.next_word(), in.next_word()};
            } else if (value_mode == 3) {
                px = {clamp16(in.next_word() % 6144 - 1024), clamp16(in.next_word() % 4096), clamp16(in.next_word() % 4096)};
            } else {
                const std::int32_t scale = value_mode == 1 ? 1 : 16;
                const auto delta = [&] { return i == range ? 0 : static_cast<std::int8_t>(in.next()) * scale; };
                px = {clamp16(centre.y + delta()), clamp16(centre.cb + delta()), clamp16(centre.cr + delta())};
            }
            const auto narrow = [](std::int16_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -emulator_exact, emulator_exact)); };
            small.frame(i)[p] = {narrow(px.y), narrow(px.cb), narrow(px.cr)};
        }
    }

    static const guarded_table sse_table(recip_max_weight + 2), amd_table(recip_max_weight + 1);
    static const bool sse = kelvo::system::this_processor().sse, avx2 = kelvo::system::this_processor().avx2;
    if (sse) {
        const frame_case c{range, strength, width, height, max_w, &window};
        const kelvo::pipeline::sse_rounding_scope rounding(mode);
        expect_equal(c, sse_table.data(), sse::smooth_kernels, reference::plain_smooth_sse);
        if (avx2)
            expect_equal(c, sse_table.data(), avx2::smooth_kernels, reference::plain_smooth_sse);
    }
#if !defined(KELVO_FUZZ_WITHOUT_3DNOW)
    static const bool amd_3dnow = processor_has_3dnow();
    if (amd_3dnow)
        expect_equal({range, strength, width, height, max_w, &small}, amd_table.data(), amd_3dnow::smooth_kernels,
                     reference::plain_smooth_3dnow);
#endif
    return 0;
}
