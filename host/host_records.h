// The editor's plug-in records, as the plug-in sees them.
//
// All records are the host's little-endian layouts of 32-bit fields. Compiled for 32-bit x86 every
// offset below is the host's own and is checked by static_assert. On x86-64 (the Linux builds used by
// the command-line host and the tests) the same records take natural pointer sizes, so offsets differ
// there; both sides of that interface are compiled from this header, so they agree.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's default calling convention: the caller removes the arguments. Spelled __cdecl__, which
// no header can redefine: the Windows headers define `cdecl` as nothing, and where they came first
// the records' function types lost their convention in that file alone, so that its calls named
// functions that another file had defined with the convention, and did not link.
#if defined(__i386__)
#define HOSTAPI __attribute__((__cdecl__))
#else
#define HOSTAPI
#endif

// BOOL-style results: nonzero is success.
using BOOL32 = std::int32_t;
constexpr BOOL32 HOST_TRUE = 1;
constexpr BOOL32 HOST_FALSE = 0;

// One pixel: signed 16-bit y, cb, cr, 6 bytes, no gap.
struct PIXEL_YC {
    std::int16_t y;
    std::int16_t cb;
    std::int16_t cr;
};
static_assert(sizeof(PIXEL_YC) == 6 && alignof(PIXEL_YC) == 2);
static_assert(offsetof(PIXEL_YC, cb) == 2 && offsetof(PIXEL_YC, cr) == 4);

struct FILTER;
struct FILTER_PROC_INFO;

// The frames a call asks of the host's cache: n - range .. n + range, where range is the range
// track; range 0 filters nothing but still asks for a window, n - 3 .. n + 3.
constexpr std::int32_t range_0_reach = 3;

// The record's `information` string is valid.
constexpr std::int32_t FILTER_FLAG_EX_INFORMATION = 0x00040000;

using func_proc_t = BOOL32(HOSTAPI*)(FILTER* fp, FILTER_PROC_INFO* fpip);
using func_init_t = BOOL32(HOSTAPI*)(FILTER* fp);
using func_exit_t = BOOL32(HOSTAPI*)(FILTER* fp);

// Host services reached through EXFUNC. Every argument and result is 32 bits wide on the host.
using is_editing_t = BOOL32(HOSTAPI*)(void* editp);
using is_saveframe_t = BOOL32(HOSTAPI*)(void* editp, std::int32_t n);
using set_ycp_filtering_cache_size_t = BOOL32(HOSTAPI*)(FILTER* fp, std::int32_t w, std::int32_t h,
                                                        std::int32_t d, std::int32_t flag);
using get_ycp_filtering_cache_t = PIXEL_YC*(HOSTAPI*)(FILTER* fp, void* editp, std::int32_t n);
// The host's thread service: runs func on thread_num threads at once (thread_num is the user's
// setting in the editor), each with its own thread_id from 0 to thread_num - 1 and param1, param2
// passed through, and returns once every one has returned; nonzero on success. From inside func no
// host service and no operating-system function may be called.
using multi_thread_func_t = void(HOSTAPI*)(std::int32_t thread_id, std::int32_t thread_num, void* param1,
                                           void* param2);
using exec_multi_thread_func_t = BOOL32(HOSTAPI*)(multi_thread_func_t func, void* param1, void* param2);

// Fields the plug-in does not use are kept as pointer-sized placeholders so that the slots of
// interest land where the host puts them.
using host_word = std::uintptr_t;

// The host's table of services. Only slots 4, 18, 44, 45 and 51 are called. A host without the
// thread service has a null pointer in slot 51.
struct EXFUNC {
    host_word slot_0_3[4];
    is_editing_t is_editing;                                     // slot 4
    host_word slot_5_17[13];
    is_saveframe_t is_saveframe;                                 // slot 18
    host_word slot_19_43[25];
    set_ycp_filtering_cache_size_t set_ycp_filtering_cache_size; // slot 44
    get_ycp_filtering_cache_t get_ycp_filtering_cache;           // slot 45
    host_word slot_46_50[5];
    exec_multi_thread_func_t exec_multi_thread_func;             // slot 51
};

// The registration record: 35 fields. The host's FILTER record begins with the same layout.
struct FILTER_DLL {
    std::int32_t flag;                 // 0
    std::int32_t x, y;                 // 4, 8
    const char* name;                  // 12
    std::int32_t track_n;              // 16
    const char* const* track_name;     // 20
    const std::int32_t* track_default; // 24
    const std::int32_t* track_s;       // 28: lower limits
    const std::int32_t* track_e;       // 32: upper limits
    std::int32_t check_n;              // 36
    const char* const* check_name;     // 40
    const std::int32_t* check_default; // 44
    func_proc_t func_proc;             // 48
    func_init_t func_init;             // 52
    func_exit_t func_exit;             // 56
    host_word field_60, field_64;      // 60, 64
    std::int32_t* track;               // 68: current track values (filled by the host)
    host_word field_72, field_76, field_80; // 72..80
    const char* information;           // 84
    host_word field_88, field_92;      // 88, 92
    EXFUNC* exfunc;                    // 96: host services (filled by the host)
    host_word field_100_136[10];       // 100..136
};

// The record the host passes to every callback.
struct FILTER : FILTER_DLL {};

// Per-frame record. Only the named fields are read.
struct FILTER_PROC_INFO {
    host_word field_0;
    PIXEL_YC* ycp_edit;         // 4: destination image, row pitch max_w
    host_word field_8;
    std::int32_t w, h;          // 12, 16: image size in pixels
    std::int32_t max_w;         // 20: destination row pitch in pixels
    std::int32_t field_24;
    std::int32_t frame;         // 28: current frame number, from 0
    host_word field_32_56[7];
    void* editp;                // 60: edit handle, passed back to host services
};

#if defined(__i386__)
static_assert(sizeof(FILTER_DLL) == 140);
static_assert(offsetof(FILTER_DLL, flag) == 0 && offsetof(FILTER_DLL, name) == 12);
static_assert(offsetof(FILTER_DLL, track_n) == 16 && offsetof(FILTER_DLL, track_name) == 20);
static_assert(offsetof(FILTER_DLL, track_default) == 24 && offsetof(FILTER_DLL, track_s) == 28);
static_assert(offsetof(FILTER_DLL, track_e) == 32 && offsetof(FILTER_DLL, check_n) == 36);
static_assert(offsetof(FILTER_DLL, check_name) == 40 && offsetof(FILTER_DLL, check_default) == 44);
static_assert(offsetof(FILTER_DLL, func_proc) == 48 && offsetof(FILTER_DLL, func_init) == 52);
static_assert(offsetof(FILTER_DLL, func_exit) == 56 && offsetof(FILTER_DLL, information) == 84);
static_assert(offsetof(FILTER, track) == 68 && offsetof(FILTER, exfunc) == 96);
static_assert(offsetof(FILTER_PROC_INFO, ycp_edit) == 4 && offsetof(FILTER_PROC_INFO, w) == 12);
static_assert(offsetof(FILTER_PROC_INFO, h) == 16 && offsetof(FILTER_PROC_INFO, max_w) == 20);
static_assert(offsetof(FILTER_PROC_INFO, frame) == 28 && offsetof(FILTER_PROC_INFO, editp) == 60);
static_assert(offsetof(EXFUNC, is_editing) == 16 && offsetof(EXFUNC, is_saveframe) == 72);
static_assert(offsetof(EXFUNC, set_ycp_filtering_cache_size) == 176);
static_assert(offsetof(EXFUNC, get_ycp_filtering_cache) == 180);
static_assert(offsetof(EXFUNC, exec_multi_thread_func) == 204);
#endif
