// kelvo_fault_shim.so: a library preloaded into a program under test (LD_PRELOAD) that makes
// chosen calls into the C library fail, so that tests can see what the program does when the
// system refuses it something. Configured by the environment:
//
//   KELVO_FAULT_FUNCTION  the function whose calls fail: pthread_create, write, read, mmap, open
//                         (or openat: every open, open64, openat, openat64), fsync, linkat,
//                         rename, memfd_create, dlopen, malloc
//   KELVO_FAULT_AT        N (from 1): the Nth call of that function fails (default 1)
//   KELVO_FAULT_COUNT     how many consecutive calls fail from the Nth on (default 1; 0: every
//                         call from the Nth on)
//   KELVO_FAULT_ERRNO     the error: a number or a name (EAGAIN, EIO, ENOSPC, ...); default the
//                         function's most likely one (EAGAIN for pthread_create, ENOMEM for
//                         malloc and mmap, EIO otherwise)
//   KELVO_FAULT_SHORT_IO  1: every read and write moves at most one byte (with or without a
//                         function to fail)
//   KELVO_FAULT_REPORT    a file that gets "FUNCTION CALLS FAILED" when the program exits normally
//                         (calls counted of the function, of which failed), so that a test knows
//                         how far a sweep over N must go
//
// A bad setting ends the program at its first wrapped call with a line on standard error and exit
// status 99, so that a test's typo is never taken for a pass. Calls are counted with atomics on
// every thread. The real functions come from dlsym(RTLD_NEXT); dlsym itself may allocate, so
// allocations made while it runs come from a small static arena, never from the real malloc.
// Each of open, mmap and the others is defined here under its own name, with its own offset type.
#undef _FILE_OFFSET_BITS
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum fn : int { f_none = -1, f_pthread_create, f_write, f_read, f_mmap, f_open, f_fsync, f_linkat, f_rename,
                f_memfd_create, f_dlopen, f_malloc, f_count };

struct fn_name {
    const char* name;
    fn which;
};
constexpr fn_name function_names[] = {
    {"pthread_create", f_pthread_create}, {"write", f_write}, {"read", f_read}, {"mmap", f_mmap},
    {"open", f_open}, {"openat", f_open}, {"fsync", f_fsync}, {"linkat", f_linkat}, {"rename", f_rename},
    {"memfd_create", f_memfd_create}, {"dlopen", f_dlopen}, {"malloc", f_malloc},
};

struct errno_name {
    const char* name;
    int value;
};
constexpr errno_name errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"EXDEV", EXDEV},   {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE}, {"EMFILE", EMFILE}, {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE}, {"EROFS", EROFS},   {"EMLINK", EMLINK}, {"EPIPE", EPIPE},
    {"ENAMETOOLONG", ENAMETOOLONG},      {"ENOSYS", ENOSYS},   {"ELOOP", ELOOP},   {"EDQUOT", EDQUOT},
    {"EOVERFLOW", EOVERFLOW},            {"ETXTBSY", ETXTBSY}, {"EWOULDBLOCK", EWOULDBLOCK},
};

// What the environment asked for, read once (before any thread of the program's own exists, in
// the constructor, or at the first wrapped call if that comes earlier).
struct settings {
    fn function = f_none;
    std::uint64_t at = 1;
    std::uint64_t count = 1; // 0: no end
    int error = 0;
    bool short_io = false;
    const char* report = nullptr;
};

settings config;
std::atomic<int> config_state{0}; // 0 unread, 1 being read, 2 read
std::atomic<std::uint64_t> calls[f_count];
std::atomic<std::uint64_t> failed[f_count];

void say_and_exit(const char* what, const char* value)
{
    const char* parts[] = {"kelvo_fault_shim: ", what, value ? value : "", "\n"};
    for (const char* p : parts) {
        const std::size_t n = std::strlen(p);
        // The system call itself: the wrapped write may be the one being configured.
        [[maybe_unused]] const long r = syscall(SYS_write, 2, p, n);
    }
    _exit(99);
}

bool parse_number(const char* text, std::uint64_t& out)
{
    if (text == nullptr || *text == '\0')
        return false;
    std::uint64_t v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    out = v;
    return true;
}

void read_config()
{
    settings s;
    if (const char* name = getenv("KELVO_FAULT_FUNCTION"); name && *name) {
        for (const fn_name& f : function_names)
            if (std::strcmp(name, f.name) == 0)
                s.function = f.which;
        if (s.function == f_none)
            say_and_exit("unknown KELVO_FAULT_FUNCTION ", name);
    }
    if (const char* at = getenv("KELVO_FAULT_AT"); at && *at) {
        if (!parse_number(at, s.at) || s.at == 0)
            say_and_exit("KELVO_FAULT_AT counts calls from 1, not ", at);
    }
    if (const char* count = getenv("KELVO_FAULT_COUNT"); count && *count) {
        if (!parse_number(count, s.count))
            say_and_exit("KELVO_FAULT_COUNT is a number of calls, not ", count);
    }
    s.error = s.function == f_pthread_create ? EAGAIN : s.function == f_malloc || s.function == f_mmap ? ENOMEM : EIO;
    if (const char* e = getenv("KELVO_FAULT_ERRNO"); e && *e) {
        std::uint64_t n = 0;
        bool known = parse_number(e, n) && n > 0 && n < 4096;
        if (known)
            s.error = static_cast<int>(n);
        for (const errno_name& en : errno_names)
            if (std::strcmp(e, en.name) == 0)
                s.error = en.value, known = true;
        if (!known)
            say_and_exit("unknown KELVO_FAULT_ERRNO ", e);
    }
    if (const char* io = getenv("KELVO_FAULT_SHORT_IO"); io && *io) {
        if (std::strcmp(io, "1") != 0 && std::strcmp(io, "0") != 0)
            say_and_exit("KELVO_FAULT_SHORT_IO is 1 or 0, not ", io);
        s.short_io = io[0] == '1';
    }
    s.report = getenv("KELVO_FAULT_REPORT");
    if (s.report && !*s.report)
        s.report = nullptr;
    config = s;
}

const settings& current()
{
    int state = config_state.load(std::memory_order_acquire);
    if (state == 2)
        return config;
    int expected = 0;
    if (config_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        read_config(); // getenv and string compares: no allocation, no wrapped call
        config_state.store(2, std::memory_order_release);
    } else {
        while (config_state.load(std::memory_order_acquire) != 2) {
        }
    }
    return config;
}

// Counts a call of `f` and says whether it is one of those to fail.
bool should_fail(fn f)
{
    const settings& s = current();
    if (s.function != f)
        return false;
    const std::uint64_t n = calls[f].fetch_add(1, std::memory_order_relaxed) + 1;
    const bool fails = n >= s.at && (s.count == 0 || n - s.at < s.count);
    if (fails)
        failed[f].fetch_add(1, std::memory_order_relaxed);
    return fails;
}

// should_fail for a function that reports its failure in errno: sets errno to the chosen error.
bool fails_with_errno(fn f)
{
    if (!should_fail(f))
        return false;
    errno = current().error;
    return true;
}

std::size_t io_size(std::size_t n)
{
    return current().short_io && n > 1 ? 1 : n;
}

// ---- Allocation while dlsym runs -------------------------------------------------------------

alignas(std::max_align_t) unsigned char arena[64 * 1024];
std::atomic<std::size_t> arena_used{0};
// dlsym running on this thread; initial-exec, since the general way to reach a thread-local may
// itself allocate.
__attribute__((tls_model("initial-exec"))) thread_local int resolving = 0;

bool in_arena(const void* p)
{
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= arena && b < arena + sizeof arena;
}

void* arena_alloc(std::size_t n)
{
    const std::size_t a = alignof(std::max_align_t);
    const std::size_t size = (n + a - 1) / a * a + a; // the size kept in front, for realloc
    const std::size_t at = arena_used.fetch_add(size, std::memory_order_relaxed);
    if (at + size > sizeof arena)
        return nullptr;
    unsigned char* p = arena + at;
    std::memcpy(p, &n, sizeof n);
    return p + a;
}

std::size_t arena_size(const void* p)
{
    std::size_t n;
    std::memcpy(&n, static_cast<const unsigned char*>(p) - alignof(std::max_align_t), sizeof n);
    return n;
}

template <typename F>
F real(std::atomic<void*>& slot, const char* name)
{
    void* f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        ++resolving;
        f = dlsym(RTLD_NEXT, name);
        --resolving;
        if (f == nullptr)
            say_and_exit("no next definition of ", name);
        slot.store(f, std::memory_order_release);
    }
    return reinterpret_cast<F>(f);
}

#define KELVO_REAL(type, name)                                                                               \
    ([]() {                                                                                                   \
        static std::atomic<void*> slot{nullptr};                                                              \
        return real<type>(slot, #name);                                                                       \
    }())

__attribute__((constructor)) void start()
{
    current();
}

__attribute__((destructor)) void finish()
{
    const settings& s = current();
    if (!s.report || s.function == f_none)
        return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, s.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd < 0)
        return;
    char line[128];
    const char* name = "";
    for (const fn_name& f : function_names)
        if (f.which == s.function) {
            name = f.name;
            break;
        }
    // "NAME CALLS FAILED\n" without stdio.
    std::size_t at = 0;
    auto put = [&](const char* text) {
        while (*text && at < sizeof line - 1)
            line[at++] = *text++;
    };
    auto put_number = [&](std::uint64_t v) {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (k && at < sizeof line - 1)
            line[at++] = digits[--k];
    };
    put(name);
    put(" ");
    put_number(calls[s.function].load());
    put(" ");
    put_number(failed[s.function].load());
    put("\n");
    [[maybe_unused]] const long r = syscall(SYS_write, fd, line, at);
    syscall(SYS_close, fd);
}

} // namespace

// ---- The wrapped functions -------------------------------------------------------------------

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    using type = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (should_fail(f_pthread_create))
        return current().error; // pthread_create returns the error, errno untouched
    return KELVO_REAL(type, pthread_create)(thread, attr, start, arg);
}

ssize_t write(int fd, const void* data, size_t n)
{
    using type = ssize_t (*)(int, const void*, size_t);
    if (fails_with_errno(f_write))
        return -1;
    return KELVO_REAL(type, write)(fd, data, io_size(n));
}

ssize_t read(int fd, void* to, size_t n)
{
    using type = ssize_t (*)(int, void*, size_t);
    if (fails_with_errno(f_read))
        return -1;
    return KELVO_REAL(type, read)(fd, to, io_size(n));
}

void* mmap(void* at, size_t n, int prot, int flags, int fd, off_t offset)
{
    using type = void* (*)(void*, size_t, int, int, int, off_t);
    if (fails_with_errno(f_mmap))
        return MAP_FAILED;
    return KELVO_REAL(type, mmap)(at, n, prot, flags, fd, offset);
}

void* mmap64(void* at, size_t n, int prot, int flags, int fd, off64_t offset)
{
    using type = void* (*)(void*, size_t, int, int, int, off64_t);
    if (fails_with_errno(f_mmap))
        return MAP_FAILED;
    return KELVO_REAL(type, mmap64)(at, n, prot, flags, fd, offset);
}

// open and its kin take a mode only with O_CREAT or O_TMPFILE.
#define KELVO_OPEN_MODE(flags)                                                                                \
    mode_t mode = 0;                                                                                          \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) {                                                                    \
        va_list args;                                                                                         \
        va_start(args, flags);                                                                                \
        mode = static_cast<mode_t>(va_arg(args, int));                                                        \
        va_end(args);                                                                                         \
    }

int open(const char* path, int flags, ...)
{
    using type = int (*)(const char*, int, ...);
    KELVO_OPEN_MODE(flags)
    if (fails_with_errno(f_open))
        return -1;
    return KELVO_REAL(type, open)(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    using type = int (*)(const char*, int, ...);
    KELVO_OPEN_MODE(flags)
    if (fails_with_errno(f_open))
        return -1;
    return KELVO_REAL(type, open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    using type = int (*)(int, const char*, int, ...);
    KELVO_OPEN_MODE(flags)
    if (fails_with_errno(f_open))
        return -1;
    return KELVO_REAL(type, openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    using type = int (*)(int, const char*, int, ...);
    KELVO_OPEN_MODE(flags)
    if (fails_with_errno(f_open))
        return -1;
    return KELVO_REAL(type, openat64)(dir, path, flags, mode);
}

int fsync(int fd)
{
    using type = int (*)(int);
    if (fails_with_errno(f_fsync))
        return -1;
    return KELVO_REAL(type, fsync)(fd);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    using type = int (*)(int, const char*, int, const char*, int);
    if (fails_with_errno(f_linkat))
        return -1;
    return KELVO_REAL(type, linkat)(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to)
{
    using type = int (*)(const char*, const char*);
    if (fails_with_errno(f_rename))
        return -1;
    return KELVO_REAL(type, rename)(from, to);
}

int memfd_create(const char* name, unsigned int flags)
{
    using type = int (*)(const char*, unsigned int);
    if (fails_with_errno(f_memfd_create))
        return -1;
    return KELVO_REAL(type, memfd_create)(name, flags);
}

void* dlopen(const char* file, int mode)
{
    using type = void* (*)(const char*, int);
    if (should_fail(f_dlopen)) {
        // Through the loader itself, on a name no file has, so that dlerror() says why as it
        // would for a real failure.
        return KELVO_REAL(type, dlopen)("/nonexistent/kelvo-fault-shim: dlopen failed on purpose", mode);
    }
    return KELVO_REAL(type, dlopen)(file, mode);
}

void* malloc(size_t n)
{
    using type = void* (*)(size_t);
    if (resolving)
        return arena_alloc(n);
    if (fails_with_errno(f_malloc))
        return nullptr;
    return KELVO_REAL(type, malloc)(n);
}

void* calloc(size_t count, size_t size)
{
    using type = void* (*)(size_t, size_t);
    if (resolving) {
        if (size != 0 && count > SIZE_MAX / size)
            return nullptr;
        return arena_alloc(count * size); // the arena is zero and never reused
    }
    return KELVO_REAL(type, calloc)(count, size);
}

void* realloc(void* p, size_t n)
{
    using type = void* (*)(void*, size_t);
    if (in_arena(p)) { // moved out of the arena, which keeps its block
        void* moved = resolving ? arena_alloc(n) : KELVO_REAL(type, realloc)(nullptr, n);
        if (moved) {
            const std::size_t old = arena_size(p);
            std::memcpy(moved, p, old < n ? old : n);
        }
        return moved;
    }
    if (resolving && p == nullptr)
        return arena_alloc(n);
    return KELVO_REAL(type, realloc)(p, n);
}

void free(void* p)
{
    using type = void (*)(void*);
    if (p == nullptr || in_arena(p))
        return; // the arena's blocks stay
    KELVO_REAL(type, free)(p);
}

} // extern "C"
