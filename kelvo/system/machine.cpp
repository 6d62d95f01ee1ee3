#include "kelvo/system/machine.h"

#include "kelvo/system/system_io.h"

namespace kelvo::cli {
namespace {

constexpr std::size_t default_cache = 256 * 1024;

} // namespace

std::int32_t processors_available()
{
    return sys::processors_available();
}

std::size_t private_cache_bytes()
{
    return sys::private_cache_size().value_or(default_cache);
}

} // namespace kelvo::cli
