// Where kelvo's own executable lies, so that the modules shipped beside it are found.
#pragma once

#include <string>

namespace kelvo::system {

// The directory of the running executable, with a trailing separator. Throws std::runtime_error
// when the system does not say.
std::string executable_directory();

} // namespace kelvo::system
