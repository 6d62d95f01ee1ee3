#include "kelvo/system/system_io.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::system {
namespace {

// One call moves at most this much, as on Windows, whose calls count in an int.
constexpr std::size_t max_call_bytes = std::size_t{1} << 30;

} // namespace

long read_some(int fd, char* to, std::size_t max)
{
    return static_cast<long>(::read(fd, to, std::min(max, max_call_bytes)));
}

long write_some(int fd, const char* data, std::size_t bytes)
{
    return static_cast<long>(::write(fd, data, std::min(bytes, max_call_bytes)));
}

std::optional<regular_input> regular_input_of(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // Standard input may be a file some of which the caller has read already.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return std::nullopt;
    return regular_input{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(at)};
}

std::optional<std::uint64_t> current_size(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::shared_ptr<const unsigned char> map_input(int fd, std::uint64_t at, std::size_t n)
{
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t start = at / page * page;
    const std::uint64_t end = at + n;
    // A file shorter than the request is read, so that its end is reported as such.
    const std::optional<std::uint64_t> size = current_size(fd);
    if (!size || *size < end || end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return {};
    const auto length = static_cast<std::size_t>(end - start);
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (mapped == MAP_FAILED)
        return {};
    std::shared_ptr<void> mapping(mapped, [length](void* p) { munmap(p, length); });
    return {mapping, static_cast<const unsigned char*>(mapped) + (at - start)};
}

bool seek(int fd, std::uint64_t at)
{
    return lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0;
}

std::int32_t processors_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// /sys/devices/system/cpu/cpu0/cache/indexN: level, type, size ("512K") and the processors
// sharing it; the largest data cache of level 2 or below that no other processor shares.
std::optional<std::size_t> private_cache_size()
{
    std::size_t best = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size"),
            shared_file(dir + "shared_cpu_list");
        int level = 0;
        std::string type, size, shared;
        if (!(level_file >> level) || !(type_file >> type) || !(size_file >> size))
            break;
        shared_file >> shared;
        if (level > 2 || type == "Instruction" || size.empty())
            continue;
        std::size_t bytes = 0;
        try {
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
    if (best == 0)
        return std::nullopt;
    return best;
}

const char* module_suffix()
{
    return ".so";
}

bool names_a_folder(const std::string& path)
{
    return path.find('/') != std::string::npos;
}

const char* this_folder()
{
    return "./";
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

std::optional<std::size_t> standard_error_width()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return std::nullopt;
}

} // namespace kelvo::system
