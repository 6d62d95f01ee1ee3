#include "standin/host_standin.h"

#include <algorithm>
#include <cstring>

#if defined(__i386__)
#include <cpuid.h>
#endif

namespace kelvo::standin {
namespace {

// The stand-in whose callback runs on this thread now (call_*), and the one whose thread service
// runs func on this thread now.
thread_local host_standin* calling_host = nullptr;
thread_local host_standin* serving_host = nullptr;
thread_local std::int32_t serving_thread_id = 0;

class calling_scope {
public:
    explicit calling_scope(host_standin* host) : outer_(calling_host) { calling_host = host; }
    ~calling_scope() { calling_host = outer_; }
    calling_scope(const calling_scope&) = delete;
    calling_scope& operator=(const calling_scope&) = delete;

private:
    host_standin* outer_;
};

// The rounding and precision controls a thread runs under. MXCSR only where the processor has
// SSE: the emulated Athlon has none.
struct numeric_state {
    std::uint32_t mxcsr = 0;
    std::uint16_t x87_control = 0;
};

bool processor_has_sse()
{
#if defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE) != 0;
#else
    return true;
#endif
}

const bool has_mxcsr = processor_has_sse();

numeric_state read_numeric_state()
{
    numeric_state s;
    asm volatile("fnstcw %0" : "=m"(s.x87_control));
    if (has_mxcsr)
        asm volatile("stmxcsr %0" : "=m"(s.mxcsr));
    return s;
}

void write_numeric_state(const numeric_state& s)
{
    asm volatile("fldcw %0" : : "m"(s.x87_control));
    if (has_mxcsr)
        asm volatile("ldmxcsr %0" : : "m"(s.mxcsr));
}

} // namespace

host_standin::host_standin(std::int32_t w, std::int32_t h, std::int32_t frame_count, frame_source source)
    : w_(w), h_(h), frame_count_(frame_count), source_(std::move(source))
{
    exfunc_.is_editing = is_editing;
    exfunc_.is_saveframe = is_saveframe;
    exfunc_.set_ycp_filtering_cache_size = set_cache_size;
    exfunc_.get_ycp_filtering_cache = get_cache;
    exfunc_.exec_multi_thread_func = nullptr;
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

void host_standin::show_default_tracks(const FILTER_DLL& table)
{
    for (std::int32_t i = 0; i < 2 && i < table.track_n; ++i)
        tracks_[i] = table.track_default[i];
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

void host_standin::offer_threads(std::int32_t thread_num)
{
    withdraw_threads();
    // Thread 0 is the calling thread, the others the pool's: no thread waits idle beside those
    // that work, so an editor set to as many threads as it has processors keeps each of them to
    // one thread of the call.
    if (thread_num > 1)
        pool_ = std::make_unique<system::worker_pool>(static_cast<std::size_t>(thread_num - 1), service_watch);
    exfunc_.exec_multi_thread_func = exec_multi_thread;
}

void host_standin::offer_calling_thread()
{
    offer_threads(1);
}

void host_standin::withdraw_threads()
{
    pool_.reset();
    exfunc_.exec_multi_thread_func = nullptr;
}

std::int32_t host_standin::thread_num() const
{
    if (exfunc_.exec_multi_thread_func == nullptr)
        return 0;
    return 1 + (pool_ ? static_cast<std::int32_t>(pool_->size()) : 0);
}

std::int32_t host_standin::threads_short_by() const
{
    return pool_ ? static_cast<std::int32_t>(pool_->short_by()) : 0;
}

std::string host_standin::threads_shortage() const
{
    return pool_ ? pool_->shortage() : std::string();
}

std::vector<std::string> host_standin::faults() const
{
    const std::lock_guard<std::mutex> lock(faults_lock_);
    return faults_;
}

void host_standin::fault(std::string what)
{
    const std::lock_guard<std::mutex> lock(faults_lock_);
    faults_.push_back(std::move(what));
}

bool host_standin::from_service_thread(const char* service)
{
    if (serving_host == nullptr)
        return false;
    serving_host->fault(std::string(service) + " called from thread " + std::to_string(serving_thread_id) +
                        " of the thread service");
    return true;
}

BOOL32 HOSTAPI host_standin::exec_multi_thread(multi_thread_func_t func, void* param1, void* param2)
{
    if (from_service_thread("exec_multi_thread_func"))
        return HOST_FALSE;
    host_standin* self = calling_host;
    if (self == nullptr)
        return HOST_FALSE; // not from inside a callback: no host to ask
    if (func == nullptr) {
        self->fault("exec_multi_thread_func called with no function");
        return HOST_FALSE;
    }
    const std::int32_t thread_num = self->thread_num();
    // Every thread of the call, thread 0 the calling thread: none may call the host meanwhile.
    const auto run = [&](std::int32_t i) {
        serving_host = self;
        serving_thread_id = i;
        func(i, thread_num, param1, param2);
        serving_host = nullptr;
    };
    if (self->pool_) {
        const numeric_state callers = read_numeric_state();
        self->pool_->start([&](std::size_t i) {
            const numeric_state own = read_numeric_state();
            write_numeric_state(callers);
            run(static_cast<std::int32_t>(i) + 1);
            write_numeric_state(own);
        });
        // The pool's threads read `run` and the caller's state from this frame: they are waited
        // for whatever thread 0 does.
        try {
            run(0);
        } catch (...) {
            try {
                self->pool_->wait();
            } catch (...) {
            }
            throw;
        }
        self->pool_->wait();
    } else {
        run(0);
    }
    if (self->logging)
        self->calls.push_back("exec_multi_thread_func " + std::to_string(thread_num) + " -> 1");
    return HOST_TRUE;
}

BOOL32 host_standin::call_init(func_init_t init)
{
    const calling_scope scope(this);
    const BOOL32 r = init(filter());
    if (logging)
        calls.push_back("func_init -> " + std::to_string(r));
    return r;
}

BOOL32 host_standin::call_proc(func_proc_t proc)
{
    const std::int32_t n = proc_info_.frame;
    const calling_scope scope(this);
    const BOOL32 r = proc(filter(), &proc_info_);
    if (logging)
        calls.push_back("func_proc " + std::to_string(n) + " -> " + std::to_string(r));
    return r;
}

BOOL32 host_standin::call_exit(func_exit_t exit)
{
    const calling_scope scope(this);
    const BOOL32 r = exit(filter());
    if (logging)
        calls.push_back("func_exit -> " + std::to_string(r));
    return r;
}

BOOL32 HOSTAPI host_standin::is_editing(void* editp)
{
    if (from_service_thread("is_editing"))
        return 0;
    auto* self = static_cast<host_standin*>(editp);
    const BOOL32 r = self->answers.is_editing;
    if (self->logging)
        self->calls.push_back("is_editing -> " + std::to_string(r));
    return r;
}

BOOL32 HOSTAPI host_standin::is_saveframe(void* editp, std::int32_t n)
{
    if (from_service_thread("is_saveframe"))
        return 0;
    auto* self = static_cast<host_standin*>(editp);
    const BOOL32 r = self->answers.not_saved.count(n) ? 0 : self->answers.saved;
    if (self->logging)
        self->calls.push_back("is_saveframe " + std::to_string(n) + " -> " + std::to_string(r));
    return r;
}

BOOL32 HOSTAPI host_standin::set_cache_size(FILTER* fp, std::int32_t w, std::int32_t h, std::int32_t d,
                                            std::int32_t flag)
{
    if (from_service_thread("set_ycp_filtering_cache_size"))
        return HOST_FALSE;
    host_standin* self = reinterpret_cast<host_filter*>(fp)->owner;
    if (self->logging)
        self->calls.push_back("set_ycp_filtering_cache_size " + std::to_string(w) + " " + std::to_string(h) +
                              " " + std::to_string(d) + " " + std::to_string(flag));
    return HOST_TRUE;
}

PIXEL_YC* HOSTAPI host_standin::get_cache(FILTER* fp, void* editp, std::int32_t n)
{
    if (from_service_thread("get_ycp_filtering_cache"))
        return nullptr;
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

} // namespace kelvo::standin
