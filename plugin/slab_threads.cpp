#include "plugin/slab_threads.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#endif

namespace kelvo {
namespace {

constexpr int max_workers = max_call_threads - 1;

// Reserved for each worker's stack: the kernels need a few KiB, the rest is for whatever the
// system runs on a new thread (on Windows every loaded DLL's thread notification).
constexpr unsigned worker_stack_bytes = 512 * 1024;

// The calling thread's rounding and precision controls, which the workers take on before their
// slab so that their results are the caller's. The 3DNow! build runs where there is no MXCSR.
struct numeric_state {
    std::uint32_t mxcsr = 0;
    std::uint16_t x87_control = 0;
};

numeric_state callers_numeric_state()
{
    numeric_state s;
    asm volatile("fnstcw %0" : "=m"(s.x87_control));
#if defined(__SSE__)
    asm volatile("stmxcsr %0" : "=m"(s.mxcsr));
#endif
    return s;
}

void take_numeric_state(const numeric_state& s)
{
    asm volatile("fldcw %0" : : "m"(s.x87_control));
#if defined(__SSE__)
    asm volatile("ldmxcsr %0" : : "m"(s.mxcsr));
#endif
}

// The call the workers are woken for, set by the calling thread before it wakes them.
struct call_job {
    kernel_fn kernel = nullptr;
    const kernel_constants* constants = nullptr;
    const recip_pair* recip_table = nullptr;
    numeric_state numeric;
};
call_job job;
// A call's rows in up to this many slabs per thread, taken in turn by whichever thread is free: a
// thread the system lets wait (other programs' work on its processor) holds up one small slab
// rather than its whole share.
constexpr int slabs_per_thread = 4;
window_state slabs[max_call_threads * slabs_per_thread];
int slab_count = 0; // of this call
int next_slab = 0;  // the next one to take
int workers_running = 0;
bool start_failed = false; // until the workers end: no more attempts, the call goes on without
bool stopping = false;     // the workers end when woken
int pending = 0;           // workers still on their slab; the last one signals `done`

void worker_main(int index);

#if defined(_WIN32)

struct worker {
    HANDLE thread = nullptr;
    HANDLE wake = nullptr; // auto-reset
};
worker workers[max_workers];
HANDLE done = nullptr; // auto-reset

#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI worker_entry(LPVOID index)
{
    worker_main(static_cast<int>(reinterpret_cast<INT_PTR>(index)));
    return 0;
}

void wake_worker(int index)
{
    SetEvent(workers[index].wake);
}

void wait_for_wake(int index)
{
    WaitForSingleObject(workers[index].wake, INFINITE);
}

void signal_done()
{
    SetEvent(done);
}

void wait_for_done()
{
    WaitForSingleObject(done, INFINITE);
}

void join_worker(int index)
{
    worker& w = workers[index];
    WaitForSingleObject(w.thread, INFINITE);
    CloseHandle(w.thread);
    CloseHandle(w.wake);
    w = worker{};
}

void release_shared()
{
    if (done != nullptr)
        CloseHandle(done);
    done = nullptr;
}

#else

struct worker {
    pthread_t thread{};
    pthread_cond_t wake;
    bool woken = false;
};
worker workers[max_workers];
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; // every worker's `woken`, and done_signalled
pthread_cond_t done = PTHREAD_COND_INITIALIZER;
bool done_signalled = false;

void* worker_entry(void* index)
{
    worker_main(static_cast<int>(reinterpret_cast<std::intptr_t>(index)));
    return nullptr;
}

void wake_worker(int index)
{
    pthread_mutex_lock(&lock);
    workers[index].woken = true;
    pthread_cond_signal(&workers[index].wake);
    pthread_mutex_unlock(&lock);
}

void wait_for_wake(int index)
{
    pthread_mutex_lock(&lock);
    while (!workers[index].woken)
        pthread_cond_wait(&workers[index].wake, &lock);
    workers[index].woken = false;
    pthread_mutex_unlock(&lock);
}

void signal_done()
{
    pthread_mutex_lock(&lock);
    done_signalled = true;
    pthread_cond_signal(&done);
    pthread_mutex_unlock(&lock);
}

void wait_for_done()
{
    pthread_mutex_lock(&lock);
    while (!done_signalled)
        pthread_cond_wait(&done, &lock);
    done_signalled = false;
    pthread_mutex_unlock(&lock);
}

void join_worker(int index)
{
    pthread_join(workers[index].thread, nullptr);
    pthread_cond_destroy(&workers[index].wake);
}

void release_shared() {}

#endif

// Filters slabs until none is left.
void take_slabs()
{
    for (int i; (i = __atomic_fetch_add(&next_slab, 1, __ATOMIC_RELAXED)) < slab_count;)
        job.kernel(slabs[i], *job.constants, job.recip_table);
}

void worker_main(int index)
{
    for (;;) {
        wait_for_wake(index);
        if (stopping)
            return;
        take_numeric_state(job.numeric);
        take_slabs();
        if (__atomic_sub_fetch(&pending, 1, __ATOMIC_ACQ_REL) == 0)
            signal_done();
    }
}

// Up to `count` workers, made now where they are missing; a failure stops the making.
void make_workers(int count)
{
    while (workers_running < count && !start_failed) {
        if (!start_worker(workers_running)) {
            start_failed = true;
            break;
        }
        ++workers_running;
    }
}

// A decimal count of at least 1, capped at max_call_threads; 0 for anything else.
int parse_thread_count(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + (*c - '0');
        if (value > max_call_threads)
            value = max_call_threads + 1; // stays above the cap whatever digits follow
    }
    return value > max_call_threads ? max_call_threads : value;
}

} // namespace

worker_starter start_worker = start_system_worker;

#if defined(_WIN32)

bool start_system_worker(int index)
{
    worker& w = workers[index];
    if (done == nullptr && (done = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr)
        return false;
    w.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (w.wake == nullptr)
        return false;
    w.thread = CreateThread(nullptr, worker_stack_bytes, worker_entry, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(index)),
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (w.thread == nullptr) {
        CloseHandle(w.wake);
        w.wake = nullptr;
        return false;
    }
    return true;
}

namespace {

int count_bits(DWORD_PTR mask)
{
    int n = 0;
    for (; mask != 0; mask &= mask - 1)
        ++n;
    return n;
}

// KELVO_MODULE_THREADS as a count, 0 when it is none.
int count_set()
{
    char text[16];
    const DWORD length = GetEnvironmentVariableA("KELVO_MODULE_THREADS", text, sizeof text);
    return length > 0 && length < sizeof text ? parse_thread_count(text) : 0;
}

// The processors of the process's affinity, 0 when the system does not say.
int affinity_processors()
{
    DWORD_PTR process = 0, system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? count_bits(process) : 0;
}

} // namespace

#else

bool start_system_worker(int index)
{
    worker& w = workers[index];
    if (pthread_cond_init(&w.wake, nullptr) != 0)
        return false;
    w.woken = false;
    pthread_attr_t attributes;
    int failed = pthread_attr_init(&attributes);
    if (failed == 0) {
        pthread_attr_setstacksize(&attributes, worker_stack_bytes);
        failed = pthread_create(&w.thread, &attributes, worker_entry, reinterpret_cast<void*>(static_cast<std::intptr_t>(index)));
        pthread_attr_destroy(&attributes);
    }
    if (failed != 0) {
        pthread_cond_destroy(&w.wake);
        return false;
    }
    return true;
}

namespace {

int count_set()
{
    return parse_thread_count(getenv("KELVO_MODULE_THREADS"));
}

int affinity_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int n = 0; // counted here: CPU_COUNT would be one more function of the C library
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        n += CPU_ISSET(cpu, &set) ? 1 : 0;
    return n;
}

} // namespace

#endif

thread_setting read_thread_setting()
{
    thread_setting s;
    s.fixed = count_set();
    s.processors = affinity_processors();
    if (s.processors < 1)
        s.processors = 1;
    if (s.processors > max_call_threads)
        s.processors = max_call_threads;
    return s;
}

int threads_for_call(const thread_setting& setting, std::int32_t width, std::int32_t height, int slots)
{
    std::int64_t n = setting.fixed;
    if (n == 0) {
        const std::int64_t work = std::int64_t{width} * height * slots;
        n = work / min_work_per_thread;
        if (n > setting.processors)
            n = setting.processors;
    }
    if (n > height)
        n = height;
    return n < 1 ? 1 : static_cast<int>(n); // fixed and processors are at most max_call_threads
}

void run_on_slabs(kernel_fn kernel, window_state& state, int slots, const kernel_constants& constants,
                  const recip_pair* recip_table, int threads)
{
    const std::int32_t height = state.geometry.height;
    if (threads > 1)
        make_workers(threads - 1);
    const int n = threads < 1 + workers_running ? threads : 1 + workers_running; // the workers made
    if (n <= 1) {
        kernel(state, constants, recip_table);
        return;
    }
    // Slab i of m: rows height * i / m up to height * (i + 1) / m, of every window frame (packed,
    // width pixels a row) and of the destination (width pixels and the row gap a row).
    const int m = height < n * slabs_per_thread ? height : n * slabs_per_thread;
    const std::int32_t width = state.geometry.width;
    const std::intptr_t dest_pitch = width + state.geometry.row_gap / static_cast<std::int32_t>(sizeof(PIXEL_YC));
    for (int i = 0; i < m; ++i) {
        const auto first = static_cast<std::int32_t>(std::int64_t{height} * i / m);
        const auto end = static_cast<std::int32_t>(std::int64_t{height} * (i + 1) / m);
        window_state& slab = slabs[i];
        slab.row_counter = 0;
        for (int k = 0; k < slots; ++k)
            slab.window_frames[k] = state.window_frames[k] + static_cast<std::intptr_t>(first) * width;
        slab.geometry = {width, end - first, state.geometry.row_gap,
                         state.geometry.dest + static_cast<std::intptr_t>(first) * dest_pitch};
    }
    job = {kernel, &constants, recip_table, callers_numeric_state()};
    slab_count = m;
    next_slab = 0;
    __atomic_store_n(&pending, n - 1, __ATOMIC_RELEASE);
    for (int i = 0; i < n - 1; ++i)
        wake_worker(i);
    take_slabs(); // the calling thread's numeric state is the job's already
    wait_for_done();
}

void end_slab_workers()
{
    stopping = true;
    for (int i = 0; i < workers_running; ++i)
        wake_worker(i);
    for (int i = 0; i < workers_running; ++i)
        join_worker(i);
    release_shared();
    workers_running = 0;
    stopping = false;
    start_failed = false;
}

int slab_workers()
{
    return workers_running;
}

} // namespace kelvo
