#include "standin/host_standin.h"

#include <algorithm>
#include <cstring>

namespace kelvo::host {

host_standin::host_standin(std::int32_t w, std::int32_t h, std::int32_t frame_count, frame_source source)
    : w_(w), h_(h), frame_count_(frame_count), source_(std::move(source))
{
    exfunc_.is_editing = is_editing;
    exfunc_.is_saveframe = is_saveframe;
    exfunc_.set_ycp_filtering_cache_size = set_cache_size;
    exfunc_.get_ycp_filtering_cache = get_cache;
    record_.filter.track = tracks_;
    record_.filter.exfunc = &exfunc_;
    record_.owner = this;
    proc_info_.w = w;
    proc_info_.h = h;
    proc_info_.max_w = w;
    proc_info_.editp = this;
}

void host_standin::set_tracks(std::int32_t strength, std::int32_t range)
{
    tracks_[0] = strength;
    tracks_[1] = range;
}

void host_standin::prepare_frame(std::int32_t n, std::int32_t max_w, PIXEL_YC fill, const PIXEL_YC* initial)
{
    destination_pixels_ =
        w_ > 0 && h_ > 0 ? static_cast<std::size_t>(h_ - 1) * std::max(max_w, w_) + w_ : 0;
    // The same pitch frame after frame keeps the buffer: mapping it anew would cost page faults
    // on every frame of a long clip.
    if (destination_.size() != destination_pixels_ * sizeof(PIXEL_YC) || destination_.data() == nullptr)
        destination_ = guarded_buffer(destination_pixels_ * sizeof(PIXEL_YC));
    auto* dest = static_cast<PIXEL_YC*>(destination_.data());
    // Row by row: the frame's pixels (or `fill`), then `fill` in the padding up to the next row.
    // A pitch below the width makes rows overlap, and the buffer (laid out at the width) is filled
    // first so that nothing from an earlier frame shows past the last row.
    if (max_w < w_)
        std::fill(dest, dest + destination_pixels_, fill);
    for (std::int32_t y = 0; destination_pixels_ > 0 && y < h_; ++y) { // no rows in an empty frame
        PIXEL_YC* row = dest + static_cast<std::size_t>(y) * max_w;
        if (initial != nullptr)
            std::memcpy(row, initial + static_cast<std::size_t>(y) * w_, static_cast<std::size_t>(w_) * sizeof(PIXEL_YC));
        else
            std::fill(row, row + w_, fill);
        if (y + 1 < h_ && max_w > w_)
            std::fill(row + w_, row + max_w, fill);
    }
    proc_info_.ycp_edit = dest;
    proc_info_.w = w_;
    proc_info_.h = h_;
    proc_info_.max_w = max_w;
    proc_info_.frame = n;
}

void host_standin::use_destination(std::int32_t n, PIXEL_YC* dest, std::int32_t rows, std::int32_t max_w)
{
    proc_info_.ycp_edit = dest;
    proc_info_.w = w_;
    proc_info_.h = rows;
    proc_info_.max_w = max_w;
    proc_info_.frame = n;
}

std::vector<PIXEL_YC> host_standin::result() const
{
    std::vector<PIXEL_YC> out(static_cast<std::size_t>(w_) * h_);
    for (std::int32_t y = 0; y < h_; ++y)
        std::memcpy(out.data() + static_cast<std::size_t>(y) * w_,
                    proc_info_.ycp_edit + static_cast<std::size_t>(y) * proc_info_.max_w,
                    static_cast<std::size_t>(w_) * sizeof(PIXEL_YC));
    return out;
}

BOOL32 host_standin::call_init(func_init_t init)
{
    const BOOL32 r = init(filter());
    if (logging)
        calls.push_back("func_init -> " + std::to_string(r));
    return r;
}

BOOL32 host_standin::call_proc(func_proc_t proc)
{
    const std::int32_t n = proc_info_.frame;
    const BOOL32 r = proc(filter(), &proc_info_);
    if (logging)
        calls.push_back("func_proc " + std::to_string(n) + " -> " + std::to_string(r));
    return r;
}

BOOL32 host_standin::call_exit(func_exit_t exit)
{
    const BOOL32 r = exit(filter());
    if (logging)
        calls.push_back("func_exit -> " + std::to_string(r));
    return r;
}

BOOL32 HOSTAPI host_standin::is_editing(void* editp)
{
    auto* self = static_cast<host_standin*>(editp);
    const BOOL32 r = self->answers.is_editing;
    if (self->logging)
        self->calls.push_back("is_editing -> " + std::to_string(r));
    return r;
}

BOOL32 HOSTAPI host_standin::is_saveframe(void* editp, std::int32_t n)
{
    auto* self = static_cast<host_standin*>(editp);
    const BOOL32 r = self->answers.not_saved.count(n) ? 0 : self->answers.saved;
    if (self->logging)
        self->calls.push_back("is_saveframe " + std::to_string(n) + " -> " + std::to_string(r));
    return r;
}

BOOL32 HOSTAPI host_standin::set_cache_size(FILTER* fp, std::int32_t w, std::int32_t h, std::int32_t d,
                                            std::int32_t flag)
{
    host_standin* self = reinterpret_cast<host_filter*>(fp)->owner;
    if (self->logging)
        self->calls.push_back("set_ycp_filtering_cache_size " + std::to_string(w) + " " + std::to_string(h) +
                              " " + std::to_string(d) + " " + std::to_string(flag));
    return HOST_TRUE;
}

PIXEL_YC* HOSTAPI host_standin::get_cache(FILTER* fp, void* editp, std::int32_t n)
{
    host_standin* self = reinterpret_cast<host_filter*>(fp)->owner;
    (void)editp;
    if (self->logging)
        self->calls.push_back("get_ycp_filtering_cache " + std::to_string(n));
    if (self->answers.no_image.count(n) || self->frame_count_ < 1)
        return nullptr;
    const std::int32_t clamped = std::clamp(n, 0, self->frame_count_ - 1);
    // The host's images are its own; the filter only reads them.
    return const_cast<PIXEL_YC*>(self->source_(clamped));
}

} // namespace kelvo::host
