// The plug-in binding: the callbacks the host calls and the process-wide state they share.
#pragma once

#include <cstdint>

#include "engine/kernel_state.h"
#include "host/host_records.h"
#include "plugin/call_slabs.h"

namespace kelvo {

BOOL32 HOSTAPI filter_proc(FILTER* fp, FILTER_PROC_INFO* fpip);
BOOL32 HOSTAPI filter_init(FILTER* fp);
BOOL32 HOSTAPI filter_exit(FILTER* fp);

// Entry r of kernel_table serves range r; entry 0 only gathers the window.
using kernel_entry = void (*)(FILTER* fp, FILTER_PROC_INFO* fpip);
constexpr int kernel_table_size = max_range + 1;
extern const kernel_entry kernel_table[kernel_table_size];

// Asks the host for frames n - r .. n + r into window_frames and publishes kernel_geometry. False
// when the host answered some frame with no image: then there is nothing to filter.
bool gather_window(FILTER* fp, FILTER_PROC_INFO* fpip, int range);

// Process-wide state. The host calls one callback at a time, and nothing here is locked; the
// host's threads that a call is spread over only read it, while the call waits for them.
extern window_state call_state;        // window_frames, row counter, kernel_geometry
extern kernel_constants constants;     // component mask, weight unit, strength_shift
extern bool initialised;               // filter_init accepted the processor
extern split_policy call_split;        // measured_split; the binding's tests cut finer

} // namespace kelvo

extern "C" FILTER_DLL* HOSTAPI GetFilterTable();
