// What kelvo asks of the machine to plan its work: the processors it may run on and the size of
// the cache each of them has to itself; and how many threads the modules it starts take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvo::cli {

// The processors this process may run on (its affinity mask), at least 1.
std::int32_t processors_available();

// The largest data cache one core has to itself (L2 on most processors), in bytes: from the
// system's description of the caches, 256 KiB when it gives none.
std::size_t private_cache_bytes();

// Sets KELVO_MODULE_THREADS, which each module instance reads in func_init, for the instances kelvo
// starts from now on: that many threads per call, or none set (the module chooses by itself, as in
// the editor). Whatever the user had set is replaced: kelvo plans its threads itself.
void set_module_threads(std::optional<std::int32_t> threads);

} // namespace kelvo::cli
