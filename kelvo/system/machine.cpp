#include "kelvo/system/machine.h"

#include <string>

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

void set_module_threads(std::optional<std::int32_t> threads)
{
    sys::set_environment("KELVO_MODULE_THREADS",
                         threads ? std::optional<std::string>(std::to_string(*threads)) : std::nullopt);
}

} // namespace kelvo::cli
