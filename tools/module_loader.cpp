#include "tools/module_loader.h"

#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "tools/native_names.h"
#else
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvo::host {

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
    HMODULE module = LoadLibraryW(widen(file).c_str());
    if (module == nullptr)
        throw std::runtime_error("cannot load " + path_ + ": " + windows_reason(GetLastError()));
    handle_ = module;
#else
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error("cannot load " + path_ + ": " + dlerror());
#endif
}

#if defined(_WIN32)

// Windows keeps one instance per file: a copy in a folder of our own is another file. A loaded
// module cannot be deleted, so the copy goes after FreeLibrary, in close().
void plugin_module::open_own_copy()
{
    const auto fail = [this](const std::string& what) {
        const DWORD code = GetLastError();
        close();
        throw std::runtime_error("cannot load a copy of " + path_ + ": " + what + ": " + windows_reason(code));
    };
    wchar_t wide_temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, wide_temp);
    if (length == 0 || length > MAX_PATH)
        fail("no temporary folder");
    const std::string temp = narrow(wide_temp, static_cast<int>(length));
    static LONG counter = 0;
    for (int attempt = 0; copy_dir_.empty(); ++attempt) {
        const std::string dir = std::string(temp) + "kelvo-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(InterlockedIncrement(&counter));
        if (CreateDirectoryW(widen(dir).c_str(), nullptr))
            copy_dir_ = dir;
        else if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100)
            fail("cannot create a folder in " + temp);
    }
    const std::size_t slash = path_.find_last_of("\\/");
    copy_ = copy_dir_ + "\\" + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
    if (!CopyFileW(widen(path_).c_str(), widen(copy_).c_str(), TRUE))
        fail("cannot copy it into " + copy_dir_);
    HMODULE module = LoadLibraryW(widen(copy_).c_str());
    if (module == nullptr)
        fail("LoadLibrary");
    handle_ = module;
}

#else

// The loader keeps one instance per file (device and inode): an anonymous in-memory file holding
// the module's bytes is another one, and never touches the disk.
void plugin_module::open_own_copy()
{
    const auto fail = [this](const std::string& what) {
        throw std::runtime_error("cannot load a copy of " + path_ + ": " + what + ": " + std::strerror(errno));
    };
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("cannot open it");
    const int copy = memfd_create("kelvo-module", MFD_CLOEXEC);
    if (copy < 0) {
        ::close(in);
        fail("memfd_create");
    }
    std::vector<char> buffer(1 << 16);
    const char* failed = nullptr;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0 ? "cannot read it" : nullptr;
            break;
        }
        for (ssize_t done = 0; done < got && !failed;) {
            const ssize_t put = ::write(copy, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR)
                failed = "cannot copy it into memory";
            done += put > 0 ? put : 0;
        }
        if (failed)
            break;
    }
    if (failed) {
        const int reason = errno;
        ::close(in);
        ::close(copy);
        errno = reason;
        fail(failed);
    }
    ::close(in);
    copy_fd_ = copy;
    open("/proc/self/fd/" + std::to_string(copy));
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
        DeleteFileW(widen(copy_).c_str());
    if (!copy_dir_.empty())
        RemoveDirectoryW(widen(copy_dir_).c_str());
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

} // namespace kelvo::host
