// Random clips for tests: frames in guarded memory, so a read past the last pixel faults.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "host/host_records.h"
#include "standin/guarded_buffer.h"

namespace kelvo::testing {

// Values drawn around a base, so neighbours land at every weight from 0 to 256 for some strength.
struct value_spread {
    std::int32_t low;
    std::int32_t high;
};
constexpr value_spread picture_values = {-2048, 4096}; // the editor's ordinary ranges
constexpr value_spread full_values = {-32768, 32767};  // the whole signed 16-bit range

class test_clip {
public:
    test_clip(std::int32_t w, std::int32_t h, std::int32_t frames, std::uint32_t seed,
              value_spread spread = picture_values, std::int32_t noise = 40)
        : w_(w), h_(h)
    {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::int32_t> base(spread.low, spread.high);
        std::uniform_int_distribution<std::int32_t> jitter(-noise, noise);
        std::uniform_int_distribution<int> coin(0, 7);
        const std::size_t pixels = static_cast<std::size_t>(w) * h;
        std::vector<PIXEL_YC> still(pixels);
        for (auto& p : still)
            p = {clamp(base(rng)), clamp(base(rng) / 2), clamp(base(rng) / 2)};
        for (std::int32_t f = 0; f < frames; ++f) {
            frames_.emplace_back(pixels * sizeof(PIXEL_YC));
            auto* px = static_cast<PIXEL_YC*>(frames_.back().data());
            for (std::size_t i = 0; i < pixels; ++i) {
                // Mostly a still picture with noise; now and then an unrelated value (motion).
                if (coin(rng) == 0)
                    px[i] = {clamp(base(rng)), clamp(base(rng)), clamp(base(rng))};
                else
                    px[i] = {clamp(still[i].y + jitter(rng)), clamp(still[i].cb + jitter(rng)),
                             clamp(still[i].cr + jitter(rng))};
            }
        }
    }

    const PIXEL_YC* frame(std::int32_t n) const { return static_cast<const PIXEL_YC*>(frames_[n].data()); }
    PIXEL_YC* frame(std::int32_t n) { return static_cast<PIXEL_YC*>(frames_[n].data()); }
    std::int32_t frames() const { return static_cast<std::int32_t>(frames_.size()); }
    std::int32_t width() const { return w_; }
    std::int32_t height() const { return h_; }

private:
    static std::int16_t clamp(std::int32_t v) { return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

    std::int32_t w_, h_;
    std::vector<standin::guarded_buffer> frames_;
};

} // namespace kelvo::testing

inline bool operator==(const PIXEL_YC& a, const PIXEL_YC& b)
{
    return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
}

inline void PrintTo(const PIXEL_YC& p, std::ostream* os)
{
    *os << "(" << p.y << ", " << p.cb << ", " << p.cr << ")";
}
