// One call's rows spread over threads of the module's own: the calling thread and the workers take
// slabs of rows in turn until none is left. Each pixel position is computed on its own, so a slab
// of rows of every window frame is a valid window and any split gives the same bytes.
//
// The workers are made when a call first needs them, wait on an event of their own between calls
// (no processor time while the host is idle) and are ended and joined by end_slab_workers. Only the
// calling thread talks to the host: the window is gathered before any slab is handed out.
#pragma once

#include <cstdint>

#include "engine/kernel_state.h"

namespace kelvo {

// Threads one call may run on: the calling thread and up to this many minus one workers.
constexpr int max_call_threads = 64;

// Without a set count, a call takes one thread per this much work (pixels times window frames).
// Waking a worker and waiting for it cost 4 to 20 microseconds each on Linux and 20 to 40 under
// Wine on a loaded 15-core machine; this much work is about 250 microseconds of the AVX2 kernels
// (the fastest). At 640x360 under Wine the AVX2 build ran range 1 (1 thread) as fast as before,
// range 3 (3 threads) at 1.95x and range 7 (6) at 3x; 6 threads at range 3 were slower than 3.
constexpr std::int64_t min_work_per_thread = 1 << 19;

// How many threads calls take, read from KELVO_MODULE_THREADS by filter_init: a decimal count from
// 1 (at most max_call_threads) runs every call on that many, whatever its size; anything else
// (unset, empty, not a count) takes the processors the process may run on, for large calls only.
struct thread_setting {
    int fixed = 0;      // the set count, 0 when none is set
    int processors = 1; // the processors of the process's affinity, at most max_call_threads
};

// Reads the setting of this process now.
thread_setting read_thread_setting();

// The threads a call of width x height pixels over `slots` window frames runs on (at least 1, at
// most the rows), before any failure to make a worker.
int threads_for_call(const thread_setting& setting, std::int32_t width, std::int32_t height, int slots);

// Runs `kernel` over `state` (a whole call, `slots` window frames) on up to `threads` threads (as
// threads_for_call gives them: at most the rows and max_call_threads),
// under the calling thread's numeric state. Workers that cannot be made leave their rows to the
// threads that exist; the frame is filtered all the same. On one thread the kernel moves `state`'s
// cursors as it goes; spread over several, each slab has cursors of its own.
void run_on_slabs(kernel_fn kernel, window_state& state, int slots, const kernel_constants& constants,
                  const recip_pair* recip_table, int threads);

// Ends and joins every worker; a later call makes them anew.
void end_slab_workers();

// Workers running now.
int slab_workers();

// Makes worker `index` (0-based) run worker_main(index) on a thread of its own, with what it needs
// to be woken; false when the system cannot make it. Tests point it at one that fails.
using worker_starter = bool (*)(int index);
extern worker_starter start_worker;
bool start_system_worker(int index); // the system's way, start_worker's default

} // namespace kelvo
