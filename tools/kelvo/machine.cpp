/*
 * Finds out how many processors the process may use and how much nearby cache one thread can count
 * on, and hands a thread count to the module through an environment variable. Both platform
 * branches define the same three functions. A failed query yields a usable fallback, one processor
 * or default_cache, instead of an error.
 */
#include "tools/kelvo/machine.h"

#include <algorithm>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#include <fstream>
#include <sched.h>
#endif
#include <string>

namespace kelvo::cli {
namespace {

constexpr std::size_t default_cache = 256 * 1024;

} // namespace

#if defined(_WIN32)

std::int32_t processors_available()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    std::int32_t count = 0;
    // Each step clears the lowest set bit, so the loop runs once per processor: 11 (binary 1011)
    // becomes 10, 8, then 0, a count of 3.
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

std::size_t private_cache_bytes()
{
    DWORD bytes = 0;
    // Called without a buffer, this fails and reports the size needed, which the second call then
    // uses.
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (bytes == 0)
        return default_cache;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!GetLogicalProcessorInformation(info.data(), &bytes))
        return default_cache;
    std::size_t best = 0;
    for (const auto& entry : info) {
        if (entry.Relationship != RelationCache || entry.Cache.Type == CacheInstruction || entry.Cache.Level > 2)
            continue;
        // A cache several logical processors share is shared work: each has its part.
        std::size_t sharing = 0;
        for (ULONG_PTR mask = entry.ProcessorMask; mask != 0; mask &= mask - 1)
            ++sharing;
        // 1 MiB shared by two logical processors counts as 512 KiB; the inner max keeps an empty
        // mask from dividing by zero.
        best = std::max<std::size_t>(best, entry.Cache.Size / std::max<std::size_t>(sharing, 1));
    }
    return best != 0 ? best : default_cache;
}

void set_module_threads(std::optional<std::int32_t> threads)
{
    // A null value deletes the variable. The temporary string lives until the call returns, so its
    // pointer is good for the call.
    SetEnvironmentVariableW(L"KELVO_MODULE_THREADS", threads ? std::to_wstring(*threads).c_str() : nullptr);
}

#else

std::int32_t processors_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the caller itself.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// /sys/devices/system/cpu/cpu0/cache/indexN: level, type, size ("512K") and the processors
// sharing it; the largest data cache of level 2 or below that no other processor shares.
std::size_t private_cache_bytes()
{
    std::size_t best = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size"),
            shared_file(dir + "shared_cpu_list");
        int level = 0;
        std::string type, size, shared;
        // The first index without readable files ends the search; what was found before it still
        // counts.
        if (!(level_file >> level) || !(type_file >> type) || !(size_file >> size))
            break;
        // Left unchecked: if the list cannot be read, `shared` stays empty and the cache counts as
        // unshared.
        shared_file >> shared;
        if (level > 2 || type == "Instruction" || size.empty())
            continue;
        std::size_t bytes = 0;
        try {
            // stoul stops at the unit letter, so "512K" gives 512, then 524288 bytes, and 262144
            // if the list reads "0-1".
            bytes = std::stoul(size);
        } catch (...) {
            continue;
        }
        if (size.back() == 'K')
            bytes *= 1024;
        else if (size.back() == 'M')
            bytes *= 1024 * 1024;
        // A cache two hyperthreads share is half each thread's.
        if (shared.find_first_of(",-") != std::string::npos)
            bytes /= 2;
        best = std::max(best, bytes);
    }
    return best != 0 ? best : default_cache;
}

void set_module_threads(std::optional<std::int32_t> threads)
{
    if (threads)
        setenv("KELVO_MODULE_THREADS", std::to_string(*threads).c_str(), 1);
    else
        unsetenv("KELVO_MODULE_THREADS");
}

#endif

} // namespace kelvo::cli
