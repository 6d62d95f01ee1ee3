#include "kelvo/system/self_path.h"

#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "kelvo/system/native_names.h"
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace kelvo::system {
namespace {

#if defined(_WIN32)

std::string own_path()
{
    for (std::vector<wchar_t> buffer(4096);; buffer.resize(buffer.size() * 2)) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            throw std::runtime_error("cannot find kelvo's own path (" + windows_reason(GetLastError()) +
                                     "); give --plugin");
        if (n < buffer.size())
            return narrow(buffer.data(), static_cast<int>(n));
    }
}

#else

// The path the program was started by, as the kernel hands it to every program (AT_EXECFN: what
// was given to exec, relative to the folder it started in), with its links resolved as
// /proc/self/exe has them. kelvo never changes its folder, so the current one is that folder.
std::string path_started_by()
{
    const auto given = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (given == nullptr || *given == '\0')
        return {};
    std::string path = given;
    if (path.front() != '/') {
        const std::unique_ptr<char, decltype(&std::free)> folder(getcwd(nullptr, 0), &std::free);
        if (!folder)
            return {};
        path = std::string(folder.get()) + "/" + path;
    }
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// /proc/self/exe, or where there is no /proc (a container, a chroot) the path started by.
std::string own_path()
{
    for (std::vector<char> buffer(4096);; buffer.resize(buffer.size() * 2)) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            const int error = errno;
            if (std::string started = path_started_by(); !started.empty())
                return started;
            throw std::runtime_error(std::string("cannot find kelvo's own path: /proc/self/exe: ") +
                                     std::strerror(error) + ", and the path it was started by is not a file; give --plugin");
        }
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
}

#endif

} // namespace

std::string executable_directory()
{
#if defined(_WIN32)
    const char* separators = "\\/";
#else
    const char* separators = "/";
#endif
    const std::string path = own_path();
    const auto slash = path.find_last_of(separators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace kelvo::system
