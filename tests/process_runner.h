// Runs a program as a child process, for every test that starts one: its standard streams on
// files, or captured, fed from a pipe or on a pseudo-terminal; its environment, folder and signal
// dispositions; its exit status and resident peak.
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "kelvo/system/native_names.h"
#else
#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kelvo::testing {

struct process_files {
    std::string in = "";   // empty: nothing (an empty input)
    std::string out;       // where standard output goes
    std::string err;       // where standard error goes
    // NAME=VALUE entries added to the child's environment (a NAME already there is replaced; a
    // NAME alone removes it), for instance the fault shim's LD_PRELOAD and KELVO_FAULT_* (POSIX
    // only).
    std::vector<std::string> environment = {};
};

// The exit status, or -1 when the program could not be started (128 + N when signal N ended it).
#if defined(_WIN32)
inline std::string quoted(const std::string& arg)
{
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

inline HANDLE inheritable(const std::string& path, bool write)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (path.empty())
        return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
    return CreateFileW(system::widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

inline int run_process(const std::vector<std::string>& argv, const process_files& files)
{
    if (!files.environment.empty())
        return -1; // not built for Windows: the tests that need it are POSIX's
    std::string line;
    for (const std::string& a : argv)
        line += (line.empty() ? "" : " ") + quoted(a);
    // Arguments are UTF-8; the child gets them as Unicode.
    std::wstring wide_line = system::widen(line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inheritable(files.in, false);
    si.hStdOutput = inheritable(files.out, true);
    si.hStdError = inheritable(files.err, true);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, wide_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(si.hStdInput);
    CloseHandle(si.hStdOutput);
    CloseHandle(si.hStdError);
    if (!started)
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return static_cast<int>(code);
}
#else
// What a child's streams are tied to besides files (POSIX).
struct process_streams {
    std::function<void(int fd)> feed = nullptr; // standard input from a pipe this writes (on a
                                                // thread of its own; closed after), not `in`
    bool capture = false;      // standard output and error into the result (where `out`/`err` are empty)
    bool piped_out = false;    // standard output to a pipe the caller reads from out_fd()
    bool keep_out = true;      // false: captured standard output is read and dropped
    bool terminal = false;     // standard error on a pseudo-terminal, whose text is the result's `terminal`
    unsigned short terminal_columns = 0; // what the terminal says of its width (0: nothing)
    std::string cwd = "";      // where it runs (empty: here)
    bool default_signals = false;   // every signal at its default action, the mask empty, no core
    std::vector<int> ignored = {};  // then these ignored
    int out_fd = -1, err_fd = -1;   // standard output or error onto these descriptors instead
};

struct process_result {
    int status = -1; // the exit status, 128 + N when signal N ended it, -1 when it could not start
    int ended_by = 0; // the signal that ended it, 0 when it exited
    std::string out, err, terminal;
    long peak_kib = 0; // its resident peak
};

inline std::string read_all(int fd, bool keep = true)
{
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0 && keep)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n > 0)
            continue;
        else if (n == 0 || errno != EINTR)
            break; // EIO too, once a terminal's program has closed it
    }
    return text;
}

// A program running as a child: started at once, waited for by wait(). Its name is looked up on
// the PATH where it has no slash.
class child_process {
public:
    child_process(const std::vector<std::string>& argv, const process_files& files, process_streams streams = {})
        : streams_(std::move(streams))
    {
        // Everything the child needs is made before fork: between fork and exec it only makes
        // system calls.
        std::vector<std::string> kept = environment_with(files.environment);
        std::vector<char*> args, env;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (std::string& e : kept)
            env.push_back(e.data());
        env.push_back(nullptr);
        int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, slave = -1;
        const bool capture_out =
            (streams_.capture || streams_.piped_out) && files.out.empty() && streams_.out_fd < 0;
        const bool capture_err = streams_.capture && files.err.empty() && streams_.err_fd < 0 && !streams_.terminal;
        if ((streams_.feed && pipe(in_pipe) != 0) || (capture_out && pipe(out_pipe) != 0) ||
            (capture_err && pipe(err_pipe) != 0))
            return;
        if (streams_.terminal) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = streams_.terminal_columns;
            if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
                return;
        }
        const std::string in = files.in.empty() ? "/dev/null" : files.in;
        pid_ = fork();
        if (pid_ == 0) {
            if (streams_.terminal) {
                setsid();
                ioctl(slave, TIOCSCTTY, 0);
                dup2(slave, 2);
            }
            if (streams_.default_signals) {
                for (int s = 1; s < NSIG; ++s)
                    signal(s, SIG_DFL);
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                const rlimit no_core{0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
            }
            for (int s : streams_.ignored)
                signal(s, SIG_IGN);
            dup2(streams_.feed ? in_pipe[0] : open(in.c_str(), O_RDONLY), 0);
            if (streams_.out_fd >= 0)
                dup2(streams_.out_fd, 1);
            else if (capture_out)
                dup2(out_pipe[1], 1);
            else
                dup2(open(files.out.empty() ? "/dev/null" : files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            if (streams_.err_fd >= 0)
                dup2(streams_.err_fd, 2);
            else if (capture_err)
                dup2(err_pipe[1], 2);
            else if (!streams_.terminal && !files.err.empty())
                dup2(open(files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            if (!streams_.cwd.empty() && chdir(streams_.cwd.c_str()) != 0)
                _exit(126);
            execvpe(args[0], args.data(), env.data());
            _exit(127);
        }
        for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1], slave})
            if (fd >= 0)
                close(fd);
        if (pid_ < 0)
            return;
        if (streams_.feed)
            feeder_ = std::thread([feed = streams_.feed, fd = in_pipe[1]] {
                feed(fd);
                close(fd);
            });
        if (capture_out && streams_.piped_out)
            out_fd_ = out_pipe[0];
        else if (capture_out)
            out_reader_ = std::thread([this, fd = out_pipe[0]] {
                result_.out = read_all(fd, streams_.keep_out);
                close(fd);
            });
        if (capture_err)
            err_reader_ = std::thread([this, fd = err_pipe[0]] {
                result_.err = read_all(fd);
                close(fd);
            });
        if (master_ >= 0)
            terminal_reader_ = std::thread([this] { result_.terminal = read_all(master_); });
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    // One a test left running (a failed assertion) is killed, not waited for.
    ~child_process()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }
    // With piped_out: the read end of its standard output (closed by wait()).
    int out_fd() const { return out_fd_; }

    // Waits for it to end and for what it wrote.
    process_result wait()
    {
        for (std::thread* t : {&feeder_, &out_reader_, &err_reader_, &terminal_reader_})
            if (t->joinable())
                t->join();
        for (int* fd : {&master_, &out_fd_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        if (pid_ <= 0)
            return result_;
        int status = 0;
        rusage usage{};
        if (wait4(pid_, &status, 0, &usage) == pid_) {
            result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result_.ended_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            result_.peak_kib = usage.ru_maxrss;
        }
        waited_ = true;
        return result_;
    }

private:
    // This process's environment with `added` (NAME=VALUE) in place of what it names; a NAME
    // alone removes that variable.
    static std::vector<std::string> environment_with(const std::vector<std::string>& added)
    {
        std::vector<std::string> kept;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& a : added)
                replaced = replaced || a.substr(0, a.find('=')) == name;
            if (!replaced)
                kept.push_back(entry);
        }
        for (const std::string& a : added)
            if (a.find('=') != std::string::npos)
                kept.push_back(a);
        return kept;
    }

    process_streams streams_;
    pid_t pid_ = -1;
    int master_ = -1;
    int out_fd_ = -1;
    bool waited_ = false;
    std::thread feeder_, out_reader_, err_reader_, terminal_reader_;
    process_result result_;
};

// Runs it to its end.
inline process_result run_program(const std::vector<std::string>& argv, const process_files& files,
                                  process_streams streams = {})
{
    return child_process(argv, files, std::move(streams)).wait();
}

inline int run_process(const std::vector<std::string>& argv, const process_files& files)
{
    return run_program(argv, files).status;
}
#endif

} // namespace kelvo::testing
