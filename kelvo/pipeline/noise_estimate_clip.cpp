#include "kelvo/pipeline/noise_estimate_clip.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::pipeline {
namespace {

// A pair of frames' samples as the estimate reads them: rows converted by the stream's codec into
// the estimate's scratch, from a chroma row on, to one.
frame_rows rows_of_pair(const streams::row_codec& codec, streams::frame_size size, const streams::frame_samples& a,
                        const streams::frame_samples& b)
{
    return [&codec, size, &a, &b](int k, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch) {
        const std::int32_t step = codec.band_rows();
        const std::int32_t from = y0 / step * step;
        codec.to_yc_rows(k == 0 ? a : b, from, std::min(size.height, (y1 + step - 1) / step * step), scratch,
                         size.width);
        return static_cast<const PIXEL_YC*>(scratch) + std::size_t(y0 - from) * std::size_t(size.width);
    };
}

std::string frames_text(std::int64_t n)
{
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// Frame k of the clip: in `slot` (read into it), or held elsewhere; null where it is not where the
// file's layout puts it.
using frame_at =
    std::function<const streams::frame_samples*(std::int64_t k, std::unique_ptr<streams::frame_samples>& slot)>;

// Pairs spread over a clip of `frames` (at least 2) that can be read anywhere: place i starts at
// frame i (N - 1) / places and reaches to the next place; of its pairs the first informative one
// among tries_per_place counts. Nothing where a frame is not where the file's layout puts it.
std::optional<noise_estimate> from_places(const frame_at& frame, std::int64_t frames, const streams::row_codec& codec,
                                          streams::frame_size size, const run_on_threads& run)
{
    const std::int64_t places = std::min<std::int64_t>(spread_places, frames - 1);
    std::vector<pair_noise> measured;
    std::unique_ptr<streams::frame_samples> slots[2];
    for (std::int64_t i = 0; i < places; ++i) {
        const std::int64_t first = i * (frames - 1) / places;
        const std::int64_t end = std::min((i + 1) * (frames - 1) / places, first + tries_per_place);
        int a = 0;
        const streams::frame_samples* pa = frame(first, slots[a]);
        if (pa == nullptr)
            return std::nullopt;
        for (std::int64_t k = first; k < end; ++k) {
            const streams::frame_samples* pb = frame(k + 1, slots[1 - a]);
            if (pb == nullptr)
                return std::nullopt;
            measured.push_back(measure_pair(rows_of_pair(codec, size, *pa, *pb), size.width, size.height, run));
            if (measured.back().informative)
                break;
            a = 1 - a; // the second frame is the next pair's first
            pa = pb;
        }
    }
    return combine_pairs(measured);
}

// The first frames of a clip read ahead, each new one paired with the one before, until enough
// pairs are informative or the bound is reached. A clip that ends within the bound is held whole:
// its pairs are then those a file of it gives.
strength_decision from_first_frames(read_ahead_reader& input, const run_on_threads& run, const clip_limits& limits)
{
    const int limit = read_ahead_limit(input.frame_bytes(), limits.window);
    const streams::frame_size size = input.size();
    std::vector<pair_noise> measured;
    int informative = 0;
    bool ended = false;
    while (static_cast<int>(input.held()) < limit && informative < read_ahead_pairs_wanted) {
        if (!input.read_ahead()) {
            ended = true;
            break;
        }
        const std::size_t held = input.held();
        if (held < 2)
            continue;
        measured.push_back(measure_pair(
            rows_of_pair(input.codec(), size, input.held_frame(held - 2), input.held_frame(held - 1)), size.width,
            size.height, run));
        informative += measured.back().informative ? 1 : 0;
    }
    const auto count = static_cast<std::int64_t>(input.held());
    if (count == 0)
        return {limits.module_default, ""}; // nothing to filter, nothing to say
    if (count < limits.window || count < 2)
        return too_short_to_judge(count, limits.window, limits.module_default);
    if (ended) {
        const frame_at held = [&input](std::int64_t k, std::unique_ptr<streams::frame_samples>&) {
            return &input.held_frame(static_cast<std::size_t>(k));
        };
        return choose_strength(*from_places(held, count, input.codec(), size, run),
                               "spread over the clip's " + frames_text(count), limits.module_default, limits.low,
                               limits.high);
    }
    return choose_strength(combine_pairs(measured), "among its first " + frames_text(count), limits.module_default,
                           limits.low, limits.high);
}

} // namespace

int read_ahead_limit(std::size_t frame_bytes, int window)
{
    const std::size_t by_bytes = read_ahead_bytes / std::max<std::size_t>(frame_bytes, 1);
    const int most = static_cast<int>(std::min<std::size_t>(read_ahead_frames, by_bytes));
    return std::max({most, window, 2});
}

strength_decision choose_clip_strength(read_ahead_reader& input, streams::frame_sampler* sampler,
                                       const run_on_threads& run, const clip_limits& limits)
{
    // A clip shorter than the window is read ahead whole, as a pipe is: it is read so anyway.
    if (sampler != nullptr && sampler->frames() >= std::max(limits.window, 2)) {
        const frame_at sampled = [sampler](std::int64_t k, std::unique_ptr<streams::frame_samples>& slot) {
            return sampler->read(k, slot) ? slot.get() : nullptr;
        };
        if (const std::optional<noise_estimate> noise =
                from_places(sampled, sampler->frames(), input.codec(), input.size(), run))
            return choose_strength(*noise, "spread over the clip's " + frames_text(sampler->frames()),
                                   limits.module_default, limits.low, limits.high);
    }
    return from_first_frames(input, run, limits);
}

} // namespace kelvo::pipeline
