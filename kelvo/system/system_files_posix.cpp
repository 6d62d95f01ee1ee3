#include "kelvo/system/system_files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvo::system {
namespace {

constexpr int max_link_hops = 40;     // as the kernel allows before ELOOP

// Bit N: the program was started without descriptor N (0, 1 or 2), which now holds the null device.
std::atomic<unsigned> missing_standard{0};

bool started_without(int fd)
{
    return fd >= 0 && fd <= 2 && (missing_standard.load() & (1u << fd)) != 0;
}

// The descriptor itself, or -1 and EBADF for one the program was started without.
int standard_descriptor(int fd)
{
    if (started_without(fd)) {
        errno = EBADF;
        return -1;
    }
    return fd;
}

} // namespace

long process_id()
{
    return static_cast<long>(getpid());
}

int create_exclusive(const std::string& name)
{
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
}

namespace {

std::string fail_text(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + reason(error);
}

// /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N, /proc/self/fd/N and /proc/PID/fd/N with this
// process's PID name descriptors kelvo already has: they are written as the descriptor itself, so
// a pipe, a socket or a file the shell opened gets the output, not a file put in its place.
std::optional<int> descriptor_name(std::string_view p)
{
    if (p == "/dev/stdin")
        return 0;
    if (p == "/dev/stdout")
        return 1;
    if (p == "/dev/stderr")
        return 2;
    const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"), std::string_view(self)}) {
        if (!p.starts_with(prefix))
            continue;
        const std::string_view digits = p.substr(prefix.size());
        int fd = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && fd >= 0)
            return fd;
    }
    return std::nullopt;
}

int connect_socket(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

std::string reason(int error)
{
    return std::strerror(error);
}

int open_missing_standard_descriptors() noexcept
{
    // In order: each open takes the lowest free number, the one missing.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY) < 0)
            return errno;
        missing_standard.fetch_or(1u << fd);
    }
    return 0;
}

int open_input(const std::string& path)
{
    // /dev/stdin of a program started without one would open the null device in its place.
    if (const auto fd = descriptor_name(path); fd && started_without(*fd)) {
        errno = EBADF;
        return -1;
    }
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

int create_file(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
}

int standard_input()
{
    return standard_descriptor(0);
}

int standard_output()
{
    return standard_descriptor(1);
}

bool is_terminal(int fd)
{
    return isatty(fd) != 0;
}

void close_fd(int fd)
{
    close(fd);
}

bool describe(int fd, fd_info& info)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.size = info.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

void enlarge_pipe(int fd)
{
#if defined(F_SETPIPE_SZ)
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, 1 << 20); // refused beyond the system's limit: the pipe stays as it is
#else
    (void)fd;
#endif
}

std::optional<file_id> regular_file_id(const std::string& path, bool output_side)
{
    struct stat st {};
    const int result = path == "-" ? fstat(output_side ? 1 : 0, &st) : stat(path.c_str(), &st);
    if (result != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

output_plan plan_output(const std::string& path)
{
    std::string p = path;
    for (int hops = 0;; ++hops) {
        output_plan plan;
        if (const auto fd = descriptor_name(p)) {
            if (started_without(*fd)) // not the null device put in its place
                throw std::runtime_error(fail_text("cannot write", path, EBADF));
            plan.inherited = true;
            plan.fd = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
            if (plan.fd < 0)
                throw std::runtime_error(fail_text("cannot write", path, errno));
            return plan;
        }
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT)
                throw std::runtime_error(fail_text("cannot create", path, errno));
            plan.target = p; // a new file
            return plan;
        }
        if (S_ISLNK(st.st_mode)) {
            if (hops == max_link_hops)
                throw std::runtime_error(fail_text("cannot create", path, ELOOP));
            std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 2);
            const ssize_t n = readlink(p.c_str(), link.data(), link.size() - 1);
            if (n < 0)
                throw std::runtime_error(fail_text("cannot create", path, errno));
            const std::string to(link.data(), static_cast<std::size_t>(n));
            p = to.starts_with('/') ? to : folder_of(p) + "/" + to;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            plan.target = p;
            plan.replaces = true;
            plan.mode = static_cast<std::uint32_t>(st.st_mode & 0777); // never set-id bits on a new owner's file
            plan.owner = static_cast<std::uint32_t>(st.st_uid);
            plan.group = static_cast<std::uint32_t>(st.st_gid);
            return plan;
        }
        if (S_ISDIR(st.st_mode))
            throw std::runtime_error("cannot create " + path + ": it is a directory");
        // A device, a FIFO or a socket: written straight into, as standard output is.
        plan.fd = S_ISSOCK(st.st_mode) ? connect_socket(p) : open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (plan.fd < 0)
            throw std::runtime_error(fail_text("cannot write", path, errno));
        return plan;
    }
}

temporary create_temporary(const output_plan& plan)
{
    temporary t;
    t.target = plan.target;
#if defined(O_TMPFILE)
    // Unnamed until complete: not even a crash or SIGKILL leaves a partial file behind. It is
    // named later through /proc, so without /proc the named way is taken.
    t.fd = open(folder_of(plan.target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (t.fd >= 0) {
        char link[64];
        if (readlink(("/proc/self/fd/" + std::to_string(t.fd)).c_str(), link, sizeof link) < 0) {
            close(t.fd);
            t.fd = -1;
        }
    }
#endif
    if (t.fd < 0)
        t = create_named_temporary(plan);
    if (t.fd < 0)
        throw std::runtime_error(temporary_failure(plan, reason(errno)));
    if (plan.replaces) {
        // As root the file stays its owner's (who would otherwise lose it to root); a user may
        // still keep its group. Where neither is allowed the new file is this user's, as a file it
        // creates; the mode comes after, since a change of owner may clear bits of it.
        [[maybe_unused]] const bool kept =
            fchown(t.fd, static_cast<uid_t>(plan.owner), static_cast<gid_t>(plan.group)) == 0 ||
            fchown(t.fd, static_cast<uid_t>(-1), static_cast<gid_t>(plan.group)) == 0;
        fchmod(t.fd, static_cast<mode_t>(plan.mode));
    }
    return t;
}

std::string install_temporary(temporary& t)
{
    if (fsync(t.fd) != 0 && errno != EINVAL) {
        const int error = errno;
        remove_temporary(t);
        return reason(error);
    }
    for (int attempt = 0; t.name.empty(); ++attempt) {
        // Named beside the target, then renamed over it: a link cannot replace a file.
        std::string name = temporary_name(t.target, attempt, process_id());
        set_pending(name);
        const std::string descriptor = "/proc/self/fd/" + std::to_string(t.fd);
        if (linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            t.name = std::move(name); // allocates nothing: a name that exists is never lost
            break;
        }
        const int error = errno;
        clear_pending();
        if (error != EEXIST || attempt == 99) {
            remove_temporary(t);
            return reason(error);
        }
    }
    const int closed = close(t.fd);
    const int close_error = errno;
    t.fd = -1;
    if (closed != 0) {
        remove_temporary(t);
        return reason(close_error);
    }
    // Made before the rename: once OUTPUT is in place, nothing may fail (allocate) and say so.
    const std::string folder_name = folder_of(t.target);
    if (rename(t.name.c_str(), t.target.c_str()) != 0) {
        const int error = errno;
        remove_temporary(t);
        return reason(error);
    }
    clear_pending();
    t.name.clear();
    // The new name itself on the disk too.
    const int folder = open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return {};
}

void remove_temporary(temporary& t) noexcept
{
    if (t.fd >= 0)
        close(t.fd);
    t.fd = -1;
    if (!t.name.empty())
        unlink(t.name.c_str());
    t.name.clear();
    clear_pending();
}

std::string argument_text(const argument_char* argument)
{
    return argument;
}

} // namespace kelvo::system
