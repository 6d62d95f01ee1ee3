// What kelvo asks of the machine to plan its work: the processors it may run on and the size of
// the cache each of them has to itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::system {

// The largest data cache one core has to itself (L2 on most processors), in bytes: from the
// system's description of the caches, 256 KiB when it gives none.
std::size_t private_cache_bytes();

} // namespace kelvo::system
