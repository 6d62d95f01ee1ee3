/*
 * Finds the folder of the running program by asking the system for the executable's path, with a
 * buffer that doubles until the path fits, and cutting the path after its last separator. A failed
 * query throws and points the user to --plugin.
 */
#include "tools/kelvo/self_path.h"

#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "tools/native_names.h"
#else
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace kelvo::cli {

std::string executable_directory()
{
#if defined(_WIN32)
    std::vector<wchar_t> buffer(4096);
#else
    std::vector<char> buffer(4096);
#endif
    while (true) {
#if defined(_WIN32)
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            throw std::runtime_error("cannot find kelvo's own path (" + windows_reason(GetLastError()) +
                                     "); give --plugin");
        // Both systems cut a long path to the buffer's size without failing, so a full buffer
        // counts as cut: a path of exactly 4096 units is asked for again with 8192.
        const bool truncated = n >= buffer.size();
        const char* separators = "\\/";
#else
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            throw std::runtime_error(std::string("cannot find kelvo's own path: /proc/self/exe: ") +
                                     std::strerror(errno) + "; give --plugin");
        const bool truncated = static_cast<std::size_t>(n) >= buffer.size();
        const char* separators = "/";
#endif
        if (truncated) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
#if defined(_WIN32)
        const std::string path = narrow(buffer.data(), static_cast<int>(n));
#else
        const std::string path(buffer.data(), static_cast<std::size_t>(n));
#endif
        const auto slash = path.find_last_of(separators);
        // The separator stays on, so a file name can be appended directly.
        return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }
}

} // namespace kelvo::cli
