#include "kelvo/system/system_io.h"

#include "kelvo/system/system_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <io.h>
#include <windows.h>

namespace kelvo::system {
namespace {

// One call moves at most this much: Windows' _read and _write count in an int.
constexpr std::size_t max_call_bytes = std::size_t{1} << 30;

} // namespace

long read_some(int fd, char* to, std::size_t max)
{
    return _read(fd, to, static_cast<unsigned>(std::min(max, max_call_bytes)));
}

// Straight through WriteFile (every descriptor kelvo writes is binary): a short write is a short
// write, and a full disk is ENOSPC. Wine's C runtime takes a short write for a failed one and
// calls it "Invalid argument", losing what was written.
long write_some(int fd, const char* data, std::size_t bytes)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    DWORD written = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(std::min(bytes, max_call_bytes)), &written, nullptr)) {
        errno = errno_for(GetLastError());
        return -1;
    }
    if (written == 0 && bytes > 0) { // as the C runtime takes it
        errno = ENOSPC;
        return -1;
    }
    return static_cast<long>(written);
}

// Files are read, never mapped, here; their size and position let the noise estimate read frames
// where they lie (the descriptor moved there and back).
std::optional<regular_input> regular_input_of(int fd)
{
    fd_info info;
    if (!describe(fd, info) || !info.regular)
        return std::nullopt;
    const __int64 at = _telli64(fd);
    if (at < 0)
        return std::nullopt;
    return regular_input{info.size, static_cast<std::uint64_t>(at)};
}

std::optional<std::uint64_t> current_size(int)
{
    return std::nullopt;
}

std::shared_ptr<const unsigned char> map_input(int, std::uint64_t, std::size_t)
{
    return {};
}

// Nothing is mapped (system_files.h).
void note_mapped_input(const std::string&) {}

bool seek(int fd, std::uint64_t at)
{
    return _lseeki64(fd, static_cast<__int64>(at), SEEK_SET) >= 0;
}

std::int32_t processors_available()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    std::int32_t count = 0;
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

std::optional<std::size_t> private_cache_size()
{
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (bytes == 0)
        return std::nullopt;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!GetLogicalProcessorInformation(info.data(), &bytes))
        return std::nullopt;
    std::size_t best = 0;
    for (const auto& entry : info) {
        if (entry.Relationship != RelationCache || entry.Cache.Type == CacheInstruction || entry.Cache.Level > 2)
            continue;
        // A cache several logical processors share is shared work: each has its part.
        std::size_t sharing = 0;
        for (ULONG_PTR mask = entry.ProcessorMask; mask != 0; mask &= mask - 1)
            ++sharing;
        best = std::max<std::size_t>(best, entry.Cache.Size / std::max<std::size_t>(sharing, 1));
    }
    if (best == 0)
        return std::nullopt;
    return best;
}

const char* module_suffix()
{
    return ".auf";
}

bool names_a_folder(const std::string& path)
{
    return path.find_first_of("\\/:") != std::string::npos;
}

const char* this_folder()
{
    return ".\\";
}

bool standard_error_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

std::optional<std::size_t> standard_error_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.srWindow.Right > info.srWindow.Left)
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return std::nullopt;
}

} // namespace kelvo::system
