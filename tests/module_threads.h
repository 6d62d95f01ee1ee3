// The module's thread count as a test sets it (KELVO_MODULE_THREADS, read by func_init), and the
// threads this process has, counted from the system's own list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace kelvo::testing {

// nullptr: unset, so that the module chooses by itself.
inline void set_module_threads(const char* value)
{
#if defined(_WIN32)
    SetEnvironmentVariableA("KELVO_MODULE_THREADS", value);
#else
    if (value != nullptr)
        setenv("KELVO_MODULE_THREADS", value, 1);
    else
        unsetenv("KELVO_MODULE_THREADS");
#endif
}

// The threads of this process now (-1 when the system will not say).
inline int process_threads()
{
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snapshot);
    return count;
#else
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (const dirent* e = readdir(tasks))
        count += e->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count;
#endif
}

// The count once it reaches `expected`, or what it is after a few seconds: a joined thread may
// still be listed for a moment while the system releases it.
inline int process_threads_settled_at(int expected)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int now = process_threads();
    while (now != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = process_threads();
    }
    return now;
}

// The threads of this process once a thread of its own has run and ended: a runtime that starts a
// helper of its own with the first thread (a sanitizer's) has it by then, so that counts taken from
// here on tell the module's threads alone.
inline int process_threads_at_rest()
{
    std::atomic<bool> counted{false};
    int with_one_more = 0;
    std::thread one([&] {
        while (!counted.load())
            std::this_thread::yield();
    });
    with_one_more = process_threads();
    counted.store(true);
    one.join();
    return process_threads_settled_at(with_one_more - 1);
}

} // namespace kelvo::testing
