/*
 * Supplies the private cache size, substituting a constant when private_cache_size() comes back
 * empty.
 */
#include "kelvo/system/machine.h"

#include "kelvo/system/system_io.h"

namespace kelvo::system {
namespace {

constexpr std::size_t default_cache = 256 * 1024;

} // namespace

std::size_t private_cache_bytes()
{
    return private_cache_size().value_or(default_cache);
}

} // namespace kelvo::system
