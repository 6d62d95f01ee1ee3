// A stand-in for the editor: the services a filter calls (the thread service among them, when
// offered), a clip to serve frames from, the per-frame record with a destination image, and a log
// of every call in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "kelvo/system/worker_pool.h"
#include "standin/guarded_buffer.h"

namespace kelvo::standin {

// How the stand-in answers.
struct service_answers {
    std::int32_t is_editing = 0;           // 0: saving, so is_saveframe decides
    std::int32_t saved = 1;                // is_saveframe's answer for the other frames
    std::set<std::int32_t> not_saved;      // frames for which is_saveframe answers 0
    std::set<std::int32_t> no_image;       // requested frame numbers answered with no image
};

class host_standin {
public:
    // Returns frame n of the clip, n already brought into 0 .. frame_count - 1: w x h pixels, packed.
    using frame_source = std::function<const PIXEL_YC*(std::int32_t n)>;

    host_standin(std::int32_t w, std::int32_t h, std::int32_t frame_count, frame_source source);
    host_standin(const host_standin&) = delete;
    host_standin& operator=(const host_standin&) = delete;

    service_answers answers;
    bool logging = true; // false: `calls` stays empty (a long run has no use for the lines)

    // Every service call from the thread that made the callback, and every callback made through
    // call_*, one line each: "is_editing -> R", "is_saveframe N -> R",
    // "set_ycp_filtering_cache_size W H COUNT FLAG", "get_ycp_filtering_cache N" (N as requested),
    // "exec_multi_thread_func THREAD_NUM -> R", "func_init -> R", "func_proc N -> R",
    // "func_exit -> R".
    std::vector<std::string> calls;

    // The thread service (slot 51), null until offered. offer_threads: func runs on `thread_num`
    // threads at once: thread 0 is the calling thread, 1 to thread_num - 1 a pool of the
    // stand-in's own (fewer where the system cannot start them all: threads_short_by and
    // threads_shortage say how many and why), each of those taking the calling thread's MXCSR
    // and x87 control word before it runs func and its own back after, as a host that keeps its
    // threads alike. offer_calling_thread: func(0, 1, ...) on the calling thread alone, as a host
    // of one thread. Either replaces what was offered; withdraw_threads leaves the slot null again.
    void offer_threads(std::int32_t thread_num);
    // How long the service's threads watch for the next call before they sleep. Under Wine each
    // wake-up is a visit to the system's server: the AVX2 module at 640x360, range 3, on eight
    // threads ran 470-570 frames a second when they slept between calls (a fifth of a
    // millisecond's watch), 2500-2760 when they watched for a millisecond.
    static constexpr std::chrono::microseconds service_watch{1000};
    void offer_calling_thread();
    void withdraw_threads();
    std::int32_t thread_num() const; // 0 while the slot is null
    std::int32_t threads_short_by() const;
    std::string threads_shortage() const;

    // What the module did that no host allows, one line each: a host service called from a
    // thread of the thread service ("is_editing called from thread 2 of the thread service"), or
    // the service asked to run no function. Filled from any thread; read between callbacks.
    std::vector<std::string> faults() const;

    void set_tracks(std::int32_t strength, std::int32_t range);
    // The track bars where the editor starts them: at the defaults `table` registers.
    void show_default_tracks(const FILTER_DLL& table);

    // A fresh destination for frame n with row pitch max_w: every pixel holds `fill`, then the
    // w x h area receives `initial` (packed) when given. It ends at an inaccessible page right
    // after the last pixel of the last row.
    void prepare_frame(std::int32_t n, std::int32_t max_w, PIXEL_YC fill, const PIXEL_YC* initial = nullptr);

    // Hands the plug-in `dest` (rows max_w pixels apart) as frame n's destination of w x rows
    // pixels, as is: for a host that fills its own destinations, a band of rows at a time.
    void use_destination(std::int32_t n, PIXEL_YC* dest, std::int32_t rows, std::int32_t max_w);

    BOOL32 call_init(func_init_t init);
    BOOL32 call_proc(func_proc_t proc);
    BOOL32 call_exit(func_exit_t exit);

    FILTER* filter() { return &record_.filter; }
    FILTER_PROC_INFO& proc_info() { return proc_info_; } // tests may bend it into faults
    PIXEL_YC* destination() { return proc_info_.ycp_edit; }
    std::size_t destination_pixels() const { return destination_pixels_; }
    std::int32_t width() const { return w_; }
    std::int32_t height() const { return h_; }
    std::int32_t frame_count() const { return frame_count_; }

    // The destination's w x h area, packed.
    std::vector<PIXEL_YC> result() const;

private:
    static BOOL32 HOSTAPI is_editing(void* editp);
    static BOOL32 HOSTAPI is_saveframe(void* editp, std::int32_t n);
    static BOOL32 HOSTAPI set_cache_size(FILTER* fp, std::int32_t w, std::int32_t h, std::int32_t d,
                                         std::int32_t flag);
    static PIXEL_YC* HOSTAPI get_cache(FILTER* fp, void* editp, std::int32_t n);
    static BOOL32 HOSTAPI exec_multi_thread(multi_thread_func_t func, void* param1, void* param2);
    // True, with a fault noted, when the calling thread is one of a thread service's.
    static bool from_service_thread(const char* service);
    void fault(std::string what);

    // The FILTER record first, so a service handed the FILTER* finds its host.
    struct host_filter {
        FILTER filter;
        host_standin* owner;
    };

    std::int32_t w_, h_, frame_count_;
    frame_source source_;
    host_filter record_{};
    EXFUNC exfunc_{};
    std::int32_t tracks_[2] = {}; // strength, range: set_tracks or show_default_tracks
    FILTER_PROC_INFO proc_info_{};
    guarded_buffer destination_{0};
    std::size_t destination_pixels_ = 0;
    std::unique_ptr<system::worker_pool> pool_; // threads 1 and up of the thread service
    mutable std::mutex faults_lock_;
    std::vector<std::string> faults_;
};

} // namespace kelvo::standin
