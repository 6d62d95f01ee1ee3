#include "standin/module_loader.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "kelvo/system/native_names.h"
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvo::standin {

plugin_module::plugin_module(const std::string& path, instance kind) : path_(path)
{
    try {
        if (kind == instance::own_copy)
            open_own_copy();
        else
            open(path);
    } catch (...) {
        close();
        throw;
    }
    get_filter_table_ = reinterpret_cast<get_filter_table_t>(
#if defined(_WIN32)
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "GetFilterTable")));
#else
        dlsym(handle_, "GetFilterTable"));
#endif
    if (get_filter_table_ == nullptr) {
        close();
        throw std::runtime_error(path + " is not a filter plug-in: it has no GetFilterTable");
    }
}

void plugin_module::open(const std::string& file)
{
#if defined(_WIN32)
    HMODULE module = LoadLibraryW(system::widen(file).c_str());
    if (module == nullptr)
        throw std::runtime_error("cannot load " + path_ + ": " + system::windows_reason(GetLastError()));
    handle_ = module;
#else
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error("cannot load " + path_ + ": " + dlerror());
#endif
}

#if defined(_WIN32)

namespace {

// Whether process `pid` still runs (or may: one this user may not look at is taken to).
bool process_runs(DWORD pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    DWORD code = 0;
    const bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return !ended;
}

// The PID in a name "kelvo-PID-N" (decimal numbers), nothing for any other name.
std::optional<DWORD> copy_folder_pid(const std::string& name)
{
    const std::string prefix = "kelvo-";
    const std::size_t dash = name.find('-', prefix.size());
    const auto digits = [&name](std::size_t from, std::size_t to) {
        return to > from && to - from <= 9 &&
               std::all_of(name.begin() + from, name.begin() + to, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!name.starts_with(prefix) || dash == std::string::npos || !digits(prefix.size(), dash) ||
        !digits(dash + 1, name.size()))
        return std::nullopt;
    return static_cast<DWORD>(std::stoul(name.substr(prefix.size(), dash - prefix.size())));
}

// The folders "kelvo-PID-N" in `temp` of processes that no longer run (ended by TerminateProcess,
// say, which no handler sees), each with the one copy it was made for: removed, copy and folder.
// This process has made none yet, so one with its own PID is a dead one's too.
void remove_dead_runs_copies(const std::string& temp)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(system::widen(temp + "kelvo-*-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = system::narrow(found.cFileName);
        const std::optional<DWORD> pid = copy_folder_pid(name);
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !pid ||
            (*pid != GetCurrentProcessId() && process_runs(*pid)))
            continue;
        const std::string folder = temp + name;
        std::vector<std::string> files;
        bool other = false;
        WIN32_FIND_DATAW inside;
        const HANDLE list = FindFirstFileW(system::widen(folder + "\\*").c_str(), &inside);
        if (list == INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::wstring entry = inside.cFileName;
            if (entry == L"." || entry == L"..")
                continue;
            other = other || (inside.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            files.push_back(folder + "\\" + system::narrow(inside.cFileName));
        } while (FindNextFileW(list, &inside));
        FindClose(list);
        if (other || files.size() > 1)
            continue; // not what kelvo leaves
        for (const std::string& file : files)
            DeleteFileW(system::widen(file).c_str());
        RemoveDirectoryW(system::widen(folder).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

// Windows keeps one instance per file: a copy in a folder of our own is another file. A loaded
// module cannot be deleted, so the copy goes after FreeLibrary, in close(); what a run that was
// ended without unloading left goes when the next run makes its first copy.
void plugin_module::open_own_copy()
{
    const auto fail = [this](const std::string& what) {
        const DWORD code = GetLastError();
        close();
        throw std::runtime_error("cannot load a copy of " + path_ + ": " + what + ": " + system::windows_reason(code));
    };
    wchar_t wide_temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, wide_temp);
    if (length == 0 || length > MAX_PATH)
        fail("no temporary folder");
    const std::string temp = system::narrow(wide_temp, static_cast<int>(length));
    static const bool swept = (remove_dead_runs_copies(temp), true);
    (void)swept;
    static LONG counter = 0;
    for (int attempt = 0; copy_dir_.empty(); ++attempt) {
        const std::string dir = std::string(temp) + "kelvo-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(InterlockedIncrement(&counter));
        if (CreateDirectoryW(system::widen(dir).c_str(), nullptr))
            copy_dir_ = dir;
        else if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100)
            fail("cannot create a folder in " + temp);
    }
    const std::size_t slash = path_.find_last_of("\\/");
    copy_ = copy_dir_ + "\\" + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
    if (!CopyFileW(system::widen(path_).c_str(), system::widen(copy_).c_str(), TRUE))
        fail("cannot copy it into " + copy_dir_);
    HMODULE module = LoadLibraryW(system::widen(copy_).c_str());
    if (module == nullptr)
        fail("LoadLibrary");
    handle_ = module;
}

#else

namespace {

// Copies the whole of `from` into `to` (named `where` in the message); what failed, errno telling
// why, or nothing.
std::string copy_bytes(int from, int to, const std::string& where)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? "cannot read it" : "";
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR)
                return "cannot copy it into " + where;
            done += put > 0 ? put : 0;
        }
    }
}

} // namespace

// The loader keeps one instance per file (device and inode): an anonymous in-memory file holding
// the module's bytes is another one, and never touches the disk. It is loaded by its name under
// /proc/self/fd; where there is no /proc (a container, a chroot) the copy is a file in a private
// folder of its own under TMPDIR (or /tmp), removed as soon as it is loaded: the loaded copy keeps
// its inode, so no later copy can be taken for it.
void plugin_module::open_own_copy()
{
    const auto fail = [this](const std::string& what) {
        throw std::runtime_error("cannot load a copy of " + path_ + ": " + what + ": " + std::strerror(errno));
    };
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("cannot open it");
    const auto copy_into = [&](int to, const std::string& where) {
        if (const std::string failed = copy_bytes(in, to, where); !failed.empty()) {
            const int reason = errno;
            ::close(in);
            ::close(to);
            errno = reason;
            fail(failed);
        }
        ::close(in);
    };
    const int memory = memfd_create("kelvo-module", MFD_CLOEXEC);
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(memory);
    if (memory >= 0 && access(by_descriptor.c_str(), F_OK) == 0) {
        copy_into(memory, "memory");
        copy_fd_ = memory;
        open(by_descriptor);
        return;
    }
    if (memory < 0 && errno != ENOSYS) {
        const int reason = errno;
        ::close(in);
        errno = reason;
        fail("memfd_create");
    }
    if (memory >= 0)
        ::close(memory);
    const char* temp = std::getenv("TMPDIR");
    const std::string base = temp != nullptr && *temp != '\0' ? temp : "/tmp";
    std::string folder = base + "/kelvo-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        const int reason = errno;
        ::close(in);
        errno = reason;
        fail("cannot create a folder in " + base);
    }
    const std::size_t slash = path_.find_last_of('/');
    const std::string file = folder + "/" + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    const auto remove_copy = [&] {
        ::unlink(file.c_str());
        ::rmdir(folder.c_str());
    };
    if (out < 0) {
        const int reason = errno;
        ::close(in);
        remove_copy();
        errno = reason;
        fail("cannot create a copy in " + folder);
    }
    try {
        copy_into(out, file);
        if (::close(out) != 0)
            fail("cannot copy it into " + file);
        open(file);
    } catch (...) {
        remove_copy();
        throw;
    }
    remove_copy();
}

#endif

plugin_module::~plugin_module()
{
    close();
}

void plugin_module::close()
{
#if defined(_WIN32)
    if (handle_ != nullptr)
        FreeLibrary(static_cast<HMODULE>(handle_));
    if (!copy_.empty())
        DeleteFileW(system::widen(copy_).c_str());
    if (!copy_dir_.empty())
        RemoveDirectoryW(system::widen(copy_dir_).c_str());
    copy_.clear();
    copy_dir_.clear();
#else
    if (handle_ != nullptr)
        dlclose(handle_);
    if (copy_fd_ >= 0)
        ::close(copy_fd_);
    copy_fd_ = -1;
#endif
    handle_ = nullptr;
}

FILTER_DLL* plugin_module::filter_table() const
{
    return get_filter_table_();
}

} // namespace kelvo::standin
