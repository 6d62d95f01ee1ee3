// Runs a program as a child process with its standard streams on files, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "tools/native_names.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kelvo::testing {

struct process_files {
    std::string in = "";   // empty: nothing (an empty input)
    std::string out;       // where standard output goes
    std::string err;       // where standard error goes
    // NAME=VALUE entries added to the child's environment (a NAME already there is replaced), for
    // instance the fault shim's LD_PRELOAD and KELVO_FAULT_* (POSIX only).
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
    return CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, &sa,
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
    std::wstring wide_line = widen(line);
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
inline int run_process(const std::vector<std::string>& argv, const process_files& files)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, files.in.empty() ? "/dev/null" : files.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> kept;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& added : files.environment)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced)
            kept.push_back(entry);
    }
    kept.insert(kept.end(), files.environment.begin(), files.environment.end());
    std::vector<char*> env;
    for (std::string& e : kept)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

} // namespace kelvo::testing
