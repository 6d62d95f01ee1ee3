// Thread services (slot 51) of hosts that break the service's promise, or keep it oddly: a module
// must still have every row of a call filtered exactly once through any of them.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace kelvo::testing {

// Answers zero without running anything.
inline BOOL32 HOSTAPI runs_nothing_and_fails(multi_thread_func_t, void*, void*)
{
    return HOST_FALSE;
}

// Says eight threads, runs thread 0 alone.
inline BOOL32 HOSTAPI runs_thread_0_only(multi_thread_func_t func, void* param1, void* param2)
{
    func(0, 8, param1, param2);
    return HOST_TRUE;
}

// Runs threads 0 to 7 one after the other, on the calling thread.
inline BOOL32 HOSTAPI runs_each_in_turn_on_the_calling_thread(multi_thread_func_t func, void* param1, void* param2)
{
    for (std::int32_t i = 0; i < 8; ++i)
        func(i, 8, param1, param2);
    return HOST_TRUE;
}

} // namespace kelvo::testing
