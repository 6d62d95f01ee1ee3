#include "kelvo/system/system_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include "kelvo/system/native_names.h"

namespace kelvo::system {
namespace {

// The named temporary in progress, removed when Ctrl+C or a termination request ends the run.
std::atomic<wchar_t*> pending_name{nullptr};
// The Ctrl+C or Ctrl+Break that asked the run to stop, 0 before one came.
std::atomic<int> stop_signal{0};
// How long the run has, after Ctrl+C, to stop at its next frame and unload its module copies
// (loaded files cannot be removed) before the handler ends it where it is: waiting for input, say.
constexpr DWORD stop_grace_ms = 2000;

// Whether standard error was a console when the handlers were installed.
std::atomic<bool> error_on_console{false};

extern "C" void remove_pending_and_end(int sig)
{
    // The temporary goes as the process ends, whatever ends it (its handle holds a delete
    // disposition until the commit); removed here too should that disposition not be held.
    if (wchar_t* name = pending_name.load())
        _wunlink(name);
    char line[4096];
    if (const std::size_t n = interruption_line(sig, error_on_console.load(), line, sizeof line); n > 0)
        _write(2, line, static_cast<unsigned>(n));
    if (sig == SIGINT || sig == SIGBREAK) {
        // Console events arrive on a thread of their own, while the run goes on.
        stop_signal.store(sig);
        Sleep(stop_grace_ms);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_handlers()
{
    static const bool installed = [] {
        for (int s : {SIGINT, SIGTERM, SIGBREAK, SIGABRT})
            if (std::signal(s, remove_pending_and_end) == SIG_IGN)
                std::signal(s, SIG_IGN); // an inherited "ignore" stays
        return true;
    }();
    (void)installed;
}

// Why the last create_exclusive failed, in the system's words (errno says less).
thread_local DWORD last_create_error = 0;

} // namespace

int errno_for(unsigned long error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: // the reading end of a pipe closed
    case ERROR_PIPE_NOT_CONNECTED: // the same under Wine
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    default:
        return EIO;
    }
}

void set_pending(const std::string& name)
{
    static std::vector<std::unique_ptr<wchar_t[]>> published; // a handler may still read one
    install_handlers();
    const std::wstring wide = widen(name);
    auto copy = std::make_unique<wchar_t[]>(wide.size() + 1);
    std::wmemcpy(copy.get(), wide.c_str(), wide.size() + 1);
    pending_name.store(copy.get());
    published.push_back(std::move(copy));
}

void clear_pending()
{
    pending_name.store(nullptr);
}

void handle_interruptions()
{
    error_on_console.store(is_terminal(2));
    install_handlers();
}

const char* exit_statuses()
{
    return "Exit status: 0 success, 1 any other failure (said in one line), 2 bad command line,\n"
           "3 after Ctrl+C or Ctrl+Break; ended by TerminateProcess (taskkill /f), the status it was given.\n";
}

void end_out_of_memory() noexcept
{
    if (wchar_t* name = pending_name.load())
        _wunlink(name);
    static const char text[] = "kelvo: out of memory\n";
    _write(2, text, sizeof text - 1);
    _exit(1);
}

int interruption() noexcept
{
    return stop_signal.load();
}

void end_by_signal(int sig)
{
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    _exit(3); // SIGINT's own status, should the signal be ignored
}

long process_id()
{
    return _getpid();
}

namespace {

// Whether the file goes when its last handle closes: set on the temporary from its creation, so
// that a run ended by force (TerminateProcess, Wine's SIGKILL) leaves nothing; cleared as it
// becomes OUTPUT. The handle needs DELETE access.
bool set_delete_on_close(HANDLE h, bool on)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace

// Shared for deleting, so that the signal handler can remove it while it is open; with a delete
// disposition, so that the system removes it should the process end before the commit (a forced
// end in the microseconds between CreateFileW and the disposition would still leave it).
int create_exclusive(const std::string& name)
{
    const HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        last_create_error = GetLastError();
        errno = errno_for(last_create_error);
        return -1;
    }
    if (!set_delete_on_close(h, true)) {
        last_create_error = GetLastError();
        CloseHandle(h);
        DeleteFileW(widen(name).c_str());
        errno = errno_for(last_create_error);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        last_create_error = ERROR_TOO_MANY_OPEN_FILES;
        CloseHandle(h);
        DeleteFileW(widen(name).c_str());
        errno = EMFILE;
    }
    return fd;
}

namespace {

// The system's device names (NUL, CON, AUX, PRN, COM1..9, LPT1..9, with any extension, in any
// case) and names in the device namespace (\\.\...): written straight into.
bool is_device_name(const std::string& path)
{
    if (path.starts_with("\\\\.\\") || path.starts_with("//./"))
        return true;
    const auto slash = path.find_last_of("\\/:");
    std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (base == "NUL" || base == "CON" || base == "AUX" || base == "PRN" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

std::optional<file_id> handle_id(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return file_id{info.dwVolumeSerialNumber,
                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::string fail_text(const std::string& what, const std::string& path, const std::string& why)
{
    return what + " " + path + ": " + why;
}

} // namespace

std::string reason(int error)
{
    return std::strerror(error);
}

int open_missing_standard_descriptors() noexcept
{
    return 0;
}

namespace {

// The descriptor in binary mode, or -1 and EBADF where the program was started without it: no
// handle behind it, or under Wine (`>&-`) the folder Wine opened in the free descriptor's place.
int standard_descriptor(int fd)
{
    const intptr_t h = _get_osfhandle(fd);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (h == -1 || h == -2 || h == 0 ||
        (GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(h), FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
        errno = EBADF;
        return -1;
    }
    _setmode(fd, _O_BINARY);
    return fd;
}

} // namespace

int open_input(const std::string& path)
{
    return _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_file(const std::string& path)
{
    return _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int standard_input()
{
    return standard_descriptor(0);
}

int standard_output()
{
    return standard_descriptor(1);
}

// A console, not whatever character device _isatty takes for one (NUL is one).
bool is_terminal(int fd)
{
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

void close_fd(int fd)
{
    _close(fd);
}

bool describe(int fd, fd_info& info)
{
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0)
        return false;
    info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    info.size = info.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (const auto id = handle_id(reinterpret_cast<HANDLE>(_get_osfhandle(fd))))
        info.id = *id;
    return true;
}

void enlarge_pipe(int)
{
}

std::optional<file_id> regular_file_id(const std::string& path, bool output_side)
{
    if (path == "-")
        return handle_id(reinterpret_cast<HANDLE>(_get_osfhandle(output_side ? 1 : 0)));
    if (is_device_name(path))
        return std::nullopt;
    const HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto id = handle_id(h);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return id;
}

output_plan plan_output(const std::string& path)
{
    output_plan plan;
    if (is_device_name(path)) {
        plan.fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
        if (plan.fd < 0)
            throw std::runtime_error(fail_text("cannot write", path, reason(errno)));
        return plan;
    }
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw std::runtime_error("cannot create " + path + ": it is a directory");
    plan.target = path;
    plan.replaces = attributes != INVALID_FILE_ATTRIBUTES;
    return plan;
}

temporary create_temporary(const output_plan& plan)
{
    temporary t = create_named_temporary(plan);
    if (t.fd < 0)
        throw std::runtime_error(temporary_failure(plan, windows_reason(last_create_error)));
    return t;
}

std::string install_temporary(temporary& t)
{
    if (_commit(t.fd) != 0) { // FlushFileBuffers
        const int error = errno;
        remove_temporary(t);
        return reason(error);
    }
    // The delete disposition is cleared and the file renamed while its handle is open (shared for
    // deleting), so that only these two calls lie between a temporary the system removes and
    // OUTPUT; a delete-pending file could not be renamed.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(t.fd));
    const std::wstring from = widen(t.name), to = widen(t.target);
    if (!set_delete_on_close(h, false) ||
        !MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        remove_temporary(t);
        return windows_reason(error);
    }
    clear_pending();
    t.name.clear();
    // Flushed already: closing the handle of a local file after that has nothing left to fail on,
    // and OUTPUT is in place whatever it says.
    _close(t.fd);
    t.fd = -1;
    return {};
}

void remove_temporary(temporary& t) noexcept
{
    if (t.fd >= 0)
        _close(t.fd);
    t.fd = -1;
    if (!t.name.empty())
        _wunlink(widen(t.name).c_str());
    t.name.clear();
    clear_pending();
}

std::string argument_text(const argument_char* argument)
{
    return narrow(argument);
}

} // namespace kelvo::system
