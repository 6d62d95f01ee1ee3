// One call's rows on the calling thread, or cut into slabs of rows and spread over the host's
// thread service (slot 51): the host's threads take slabs in turn until none is left, and the
// calling thread then takes any slab still left, so that a host that runs fewer threads than it
// says, or none, or offers no service, still gets every row filtered exactly once. Each pixel
// position is computed on its own, so a slab of rows of every window frame is a valid window and
// any split gives the same bytes.
//
// Only the calling thread talks to the host: the window is gathered before the service is asked.
// The module makes no thread, sets no register: the kernels run under the numeric state of the
// host thread that runs them.
#pragma once

#include <cstdint>

#include "engine/kernel_state.h"
#include "host/host_records.h"

namespace kelvo {

// How a call is cut, by its work (pixels times window frames).
struct split_policy {
    // A call of less work stays on the calling thread and calls nothing. Waking a thread and
    // waiting for it cost 4 to 20 microseconds each on Linux and 20 to 40 under Wine on a loaded
    // 15-core machine; half this much work is about 250 microseconds of the AVX2 kernels (the
    // fastest). At 640x360 under Wine the AVX2 build ran range 1 (below it) as fast on one thread,
    // and range 3 at 1.95x on three.
    std::int64_t min_spread_work;
    // About this much work a slab, at most one slab a row: a quarter of what paid for a thread, so
    // that a thread the system lets wait (other programs' work on its processor) holds up one
    // small slab rather than its whole share, and a host of many threads still finds work for
    // each of them on a large frame.
    std::int64_t slab_work;
};
constexpr split_policy measured_split = {std::int64_t{1} << 20, std::int64_t{1} << 18};

// The slabs a call of width x height pixels over `slots` window frames is cut into: 1 when it
// stays on the calling thread.
std::int32_t slabs_for_call(const split_policy& policy, std::int32_t width, std::int32_t height, int slots);

// Runs `kernel` over `state` (a whole call, `slots` window frames, its window gathered) in
// `slabs` slabs, as slabs_for_call gives them: on the calling thread alone for 1 (the kernel
// moves `state`'s cursors as it goes), otherwise through `host`'s thread service where there is
// one, each slab with cursors of its own.
void run_call(const EXFUNC& host, kernel_fn kernel, window_state& state, int slots, const kernel_constants& constants,
              const recip_pair* recip_table, std::int32_t slabs);

} // namespace kelvo
