// The registration record the host reads after loading the module.
#include "plugin/build_profile.h"
#include "plugin/plugin.h"

namespace kelvo {
namespace {

// Captions in the host's ANSI code page 932: "強度" (strength) and "範囲" (range).
const char caption_strength[] = "\x8B\xAD\x93\x78";
const char caption_range[] = "\x94\xCD\x88\xCD";

const char* const track_names[2] = {caption_strength, caption_range};
const std::int32_t track_defaults[2] = {6, 3};
const std::int32_t track_lower[2] = {0, 1};
const std::int32_t track_upper[2] = {31, 7};

FILTER_DLL filter_table = {
    .flag = FILTER_FLAG_EX_INFORMATION,
    .x = 0,
    .y = 0,
    .name = profile::name,
    .track_n = 2,
    .track_name = track_names,
    .track_default = track_defaults,
    .track_s = track_lower,
    .track_e = track_upper,
    .check_n = 0,
    .check_name = nullptr,
    .check_default = nullptr,
    .func_proc = filter_proc,
    .func_init = filter_init,
    .func_exit = filter_exit,
    .information = profile::information,
};

} // namespace
} // namespace kelvo

#if defined(_WIN32)
#define KELVO_EXPORT __declspec(dllexport)
#else
#define KELVO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" KELVO_EXPORT FILTER_DLL* HOSTAPI GetFilterTable()
{
    return &kelvo::filter_table;
}
