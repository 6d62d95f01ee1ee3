// The editor's way, timed: a module loaded as the editor loads it and driven through the host
// stand-in, one func_proc call per whole frame from one thread, over window images the host holds
// (nothing is copied per call: the frame cache answers with pointers to them), the stand-in's
// thread service lending as many threads as this process may run on processors; beside it the
// memory limit of the same frames on the processors this process may run on; and every size's and
// range's last timed frame checked byte for byte against the plain kernel, so that a module that
// skips work cannot post a figure.
//
//   kelvo_editor_bench [--sizes WxH,...] [--ranges R,...] [--runs N] [--frames N] [--seconds S]
//                      [--strength S] [--build NAME] MODULE
//
// For each size (default 640x360,1920x1080,3840x2160) it makes noisy images (a still picture, noise
// in every frame, now and then an unrelated pixel) and plays them in a loop as a clip, frame n
// being image n mod the loop's length, for each range (default 1,3,7): the window slides by one
// image a call as it does in playback, the image entering it comes from memory (the loop holds
// 512 MiB, or 400 images, more than the caches), the others are where the previous calls left them.
// The host answers that the editor is editing (a preview), and hands the same destination every
// call.
//
// Each run is --frames calls (default: as many as take about --seconds, 0.25, at least 2R + 2)
// timed as a whole, then the memory limit over as many frames (or as take about as long): for each
// frame every byte of its 2R + 1 images read once with the widest loads the processor has and one
// frame written with streaming stores (kelvo_bench's limit/range:R), split by bytes over as many
// threads as this process may run on processors, which go through the run's frames each at its own
// pace. --runs runs (default 5) alternate the two; the
// figures are medians. cpu/wall is the process's processor time over the elapsed time of a run
// (the median): how many processors were busy. "threads" is the most threads the process had while
// the module ran beyond those it had when the module started (its own pools'): the module makes
// none, so only what the system adds (under Wine) shows there.
//
// --build: the build whose plain kernel the output must equal (default: the module's file name
// without its suffix, which must be a listed build).
//
// Exit status: 0 when every call returned TRUE and every checked frame was the plain kernel's; 1
// when the module or the host failed (a load failure, FALSE from func_proc, different bytes); 2
// for a bad command line; 77 when the module refuses this processor (func_init answers FALSE:
// nothing to time).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/memory_limit.h"
#include "kelvo/system/large_pages.h"
#include "kelvo/system/machine.h"
#include "kelvo/system/system_io.h"
#include "kelvo/system/worker_pool.h"
#include "standin/host_standin.h"
#include "standin/module_loader.h"
#include "testing/builds.h"
#include "testing/test_clip.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace kelvo {
namespace {

constexpr int exit_failed = 1, exit_usage = 2, exit_refused = 77;

struct frame_size {
    std::int32_t w, h;
};

struct options {
    std::vector<frame_size> sizes{{640, 360}, {1920, 1080}, {3840, 2160}};
    std::vector<int> ranges{1, 3, 7};
    int runs = 5;
    int frames = 0; // 0: from --seconds
    double seconds = 0.25;
    std::int32_t strength = 6;
    std::string build;
    std::string module;
};

[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(stderr,
                 "kelvo_editor_bench: %s\n"
                 "usage: kelvo_editor_bench [--sizes WxH,...] [--ranges R,...] [--runs N] [--frames N] "
                 "[--seconds S] [--strength S] [--build NAME] MODULE\n",
                 why.c_str());
    std::exit(exit_usage);
}

[[noreturn]] void fail(const std::string& why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "kelvo_editor_bench: %s\n", why.c_str());
    std::exit(exit_failed);
}

// A whole number in [low, high], or usage().
long whole_number(const std::string& option, const std::string& text, long low, long high)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high)
        usage(option + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
              ", not '" + text + "'");
    return v;
}

std::vector<std::string> split(const std::string& list)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        parts.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

options parse(int argc, char** argv)
{
    options o;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            usage(option + " wants a value");
        const std::string value = argv[i + 1];
        if (option == "--sizes") {
            o.sizes.clear();
            for (const std::string& s : split(value)) {
                const std::size_t x = s.find('x');
                if (x == std::string::npos)
                    usage("--sizes wants WxH,..., not '" + value + "'");
                o.sizes.push_back({static_cast<std::int32_t>(whole_number("--sizes", s.substr(0, x), 1, 16384)),
                                   static_cast<std::int32_t>(whole_number("--sizes", s.substr(x + 1), 1, 16384))});
            }
        } else if (option == "--ranges") {
            o.ranges.clear();
            for (const std::string& r : split(value))
                o.ranges.push_back(static_cast<int>(whole_number("--ranges", r, 1, max_range)));
        } else if (option == "--runs") {
            o.runs = static_cast<int>(whole_number(option, value, 1, 1000));
        } else if (option == "--frames") {
            o.frames = static_cast<int>(whole_number(option, value, 1, 1000000));
        } else if (option == "--seconds") {
            char* end = nullptr;
            o.seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(o.seconds > 0 && o.seconds <= 60))
                usage("--seconds wants a time from 0 to 60 seconds, not '" + value + "'");
        } else if (option == "--strength") {
            o.strength = static_cast<std::int32_t>(whole_number(option, value, 0, 31));
        } else if (option == "--build") {
            o.build = value;
        } else {
            usage("unknown option " + option);
        }
    }
    if (i + 1 != argc)
        usage("one MODULE, please");
    o.module = argv[i];
    if (o.build.empty()) {
        std::string name = o.module.substr(o.module.find_last_of("/\\") + 1);
        o.build = name.substr(0, name.rfind('.'));
    }
    return o;
}

// The plain kernel that gives the build's bytes, or nullptr for a build not in the list.
const testing::isa_traits* traits_of_build(const std::string& name)
{
    for (const builds::build& b : builds::all)
        if (b.name == name)
            return &testing::traits_of(b);
    return nullptr;
}

// The process's processor time so far, in seconds (every thread's).
double processor_seconds()
{
#if defined(_WIN32)
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        return 0;
    auto seconds = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
#endif
}

// The threads this process has now.
int thread_count()
{
    int count = 0;
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
#else
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(tasks))
            count += e->d_name[0] != '.';
        closedir(tasks);
    }
#endif
    return count;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What a run gives: frames per second and the share of processors it kept busy.
struct run_figures {
    double fps, busy;
};

// The images of one size's clip, played in a loop: more bytes than any processor's caches hold
// (or 400 images), so that the image entering a window comes from memory as a newly decoded frame
// would, and at least 2R + 2 for the largest range, so that a window's images are all different.
constexpr std::size_t loop_bytes = std::size_t{512} << 20;
constexpr int loop_images_at_most = 400;

class looped_clip {
public:
    looped_clip(frame_size s, int largest_range)
        : size_(s), clip_(s.w, s.h, images_for(s, largest_range), 0x5eed0000u + s.w * 31 + s.h)
    {
    }

    int images() const { return clip_.frames(); }
    const PIXEL_YC* image(std::int64_t n) const { return clip_.frame(static_cast<std::int32_t>(n % images())); }
    std::size_t frame_bytes() const { return bytes_of(size_); }

private:
    static std::size_t bytes_of(frame_size s) { return static_cast<std::size_t>(s.w) * s.h * sizeof(PIXEL_YC); }
    static int images_for(frame_size s, int largest_range)
    {
        const std::size_t cold = std::min<std::size_t>((loop_bytes + bytes_of(s) - 1) / bytes_of(s), loop_images_at_most);
        return std::max(static_cast<int>(cold), 2 * largest_range + 2);
    }

    frame_size size_;
    testing::test_clip clip_;
};

// A destination of whole rows in frame memory: 64-byte aligned, freed with its size.
class frame_memory {
public:
    explicit frame_memory(std::size_t bytes) : bytes_(bytes), p_(system::allocate_frame_memory(bytes)) {}
    ~frame_memory() { system::free_frame_memory(p_, bytes_); }
    frame_memory(const frame_memory&) = delete;
    frame_memory& operator=(const frame_memory&) = delete;
    char* data() const { return static_cast<char*>(p_); }

private:
    std::size_t bytes_;
    void* p_;
};

class editor_bench {
public:
    editor_bench(const options& o, const testing::isa_traits& traits, FILTER_DLL* table, int processors)
        : o_(o), traits_(traits), table_(table), pool_(static_cast<std::size_t>(processors)),
          recip_(traits.recip_entries), host_(o.sizes.front().w, o.sizes.front().h, INT32_MAX,
                                              [this](std::int32_t n) { return clip_->image(n); })
    {
        build_recip_table(recip_.data(), recip_.size());
        host_.logging = false;
        host_.answers.is_editing = 1; // a preview: the frame is shown, whatever is saved
        host_.offer_threads(processors);
    }

    // The threads the thread service lends (thread_num): fewer than asked where the system could
    // not start them all.
    std::int32_t service_threads() const { return host_.thread_num(); }

    // func_init's answer: false when the module refuses this processor.
    bool init()
    {
        threads_before_ = thread_count();
        return host_.call_init(table_->func_init);
    }

    // Every size and range, then func_exit.
    void run()
    {
        for (const frame_size& s : o_.sizes)
            run_size(s);
        if (!host_.call_exit(table_->func_exit))
            fail("func_exit answered FALSE");
    }

private:
    void run_size(frame_size s)
    {
        const int largest = *std::max_element(o_.ranges.begin(), o_.ranges.end());
        clip_.reset();
        clip_ = std::make_unique<looped_clip>(s, largest);
        standin::guarded_buffer dest(clip_->frame_bytes());
        FILTER_PROC_INFO& info = host_.proc_info();
        info.ycp_edit = static_cast<PIXEL_YC*>(dest.data());
        info.w = s.w;
        info.h = s.h;
        info.max_w = s.w;
        for (int r : o_.ranges)
            run_range(s, r);
    }

    void run_range(frame_size s, int range)
    {
        host_.set_tracks(o_.strength, range);
        // Untimed: a turn of the loop, and how many frames make a run of about --seconds.
        const auto calls = [this](int count) {
            for (int i = 0; i < count; ++i)
                call();
        };
        const auto limit = [this, range](int count) { limit_frames(range, count); };
        const int frames = frames_per_run(2 * range + 2, calls);
        const int limit_frames = frames_per_run(2 * range + 2, limit);
        int threads = 0;
        std::vector<double> fps, busy, limit_fps, limit_busy;
        for (int i = 0; i < o_.runs; ++i) {
            const run_figures m = timed(frames, calls);
            threads = std::max(threads, thread_count() - threads_before_);
            fps.push_back(m.fps);
            busy.push_back(m.busy);
            const run_figures l = timed(limit_frames, limit);
            limit_fps.push_back(l.fps);
            limit_busy.push_back(l.busy);
        }
        const std::string checked = check(s, range);
        const double bytes = (2.0 * range + 2) * clip_->frame_bytes();
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", s.w, s.h);
        std::printf("  %-11s %5d %7d %9.1f %8.2f %7d %9.1f %8.2f %8.1f  %-8s", size, range, frames, median(fps),
                    median(busy), threads, median(limit_fps), median(limit_busy), bytes * median(limit_fps) / 1e9,
                    checked.c_str());
        for (double f : fps)
            std::printf(" %.1f", f);
        std::printf("\n");
        std::fflush(stdout);
    }

    // One call the editor's way: the next frame of the clip.
    void call()
    {
        host_.proc_info().frame = next_frame_++;
        if (!host_.call_proc(table_->func_proc))
            fail("func_proc answered FALSE for frame " + std::to_string(next_frame_ - 1));
        if (const std::vector<std::string> faults = host_.faults(); !faults.empty())
            fail("frame " + std::to_string(next_frame_ - 1) + ": the module's " + faults.front());
    }

    // --frames, or as many frames as take about --seconds (at least `least`), from the time of a
    // turn of the loop, untimed. frames(count) does `count` frames.
    template <typename Frames>
    int frames_per_run(int least, Frames frames)
    {
        const int turn = clip_->images();
        const double t0 = now();
        frames(turn);
        const double per_frame = (now() - t0) / turn;
        if (o_.frames > 0)
            return o_.frames;
        return static_cast<int>(std::clamp(o_.seconds / std::max(per_frame, 1e-7), double(least), 1e6));
    }

    template <typename Frames>
    run_figures timed(int count, Frames frames)
    {
        const double c0 = processor_seconds(), t0 = now();
        frames(count);
        const double t = now() - t0, c = processor_seconds() - c0;
        return {count / t, std::max(0.0, c) / t}; // Wine's count of processor time can step back
    }

    // The traffic that no kernel avoids of the next `count` frames, on every thread of the pool,
    // each taking its share of every frame in turn: they meet once a run, not once a frame, so that
    // what is measured is the memory's pace rather than that of waking threads (under Wine a
    // thread's wait and wake-up costs a visit to the system's server).
    void limit_frames(int range, int count)
    {
        const std::int64_t first = next_limit_frame_;
        next_limit_frame_ += count;
        const std::size_t steps = clip_->frame_bytes() / bench::limit_step_bytes; // a partial step is left out
        if (!limit_dest_ || limit_bytes_ != clip_->frame_bytes()) {
            limit_dest_.reset();
            limit_bytes_ = clip_->frame_bytes();
            limit_dest_ = std::make_unique<frame_memory>(limit_bytes_);
        }
        const std::size_t parts = pool_.size();
        pool_.run_on_each([&](std::size_t part) {
            const std::size_t begin = system::worker_pool::share_begin(steps, part, parts) * bench::limit_step_bytes;
            const std::size_t end = system::worker_pool::share_begin(steps, part + 1, parts) * bench::limit_step_bytes;
            for (std::int64_t n = first; n < first + count; ++n) {
                const char* slots[max_window];
                for (int i = 0; i <= 2 * range; ++i)
                    slots[i] = reinterpret_cast<const char*>(clip_->image(n + i - range)) + begin;
                bench::read_window(slots, 2 * range + 1, end - begin, limit_dest_->data() + begin);
            }
        });
    }

    // The destination after the last call against the plain kernel over the same window, rows
    // shared among the pool's threads: "same", or fail().
    std::string check(frame_size s, int range)
    {
        const std::int64_t n = next_frame_ - 1;
        std::vector<PIXEL_YC> expected(static_cast<std::size_t>(s.w) * s.h);
        kernel_constants k = initial_kernel_constants;
        k.strength_shift = static_cast<std::uint32_t>(o_.strength);
        const std::size_t parts = pool_.size();
        pool_.run_on_each([&](std::size_t part) {
            const std::size_t y0 = system::worker_pool::share_begin(s.h, part, parts);
            const std::size_t y1 = system::worker_pool::share_begin(s.h, part + 1, parts);
            if (y0 == y1)
                return;
            window_state st{};
            for (int i = 0; i <= 2 * range; ++i)
                st.window_frames[i] = clip_->image(n + i - range) + y0 * s.w;
            st.geometry = {s.w, static_cast<std::int32_t>(y1 - y0), 0, expected.data() + y0 * s.w};
            traits_.reference(st, range, k, recip_.data());
        });
        // The destination's rows are the width apart (max_w = w).
        const PIXEL_YC* got = host_.proc_info().ycp_edit;
        std::size_t differing = 0, first = 0;
        for (std::size_t i = expected.size(); i-- > 0;)
            if (!(got[i] == expected[i]))
                ++differing, first = i;
        if (differing == 0)
            return "same";
        const PIXEL_YC g = got[first], e = expected[first];
        fail(std::string(table_->name != nullptr ? table_->name : "the module") + " at " + std::to_string(s.w) + "x" + std::to_string(s.h) + " range " +
             std::to_string(range) + ", frame " + std::to_string(n) + ": " + std::to_string(differing) + " of " +
             std::to_string(expected.size()) + " pixels differ from the plain kernel's, the first at x " +
             std::to_string(first % s.w) + " y " + std::to_string(first / s.w) + ": (" + std::to_string(g.y) + ", " +
             std::to_string(g.cb) + ", " + std::to_string(g.cr) + ") where (" + std::to_string(e.y) + ", " +
             std::to_string(e.cb) + ", " + std::to_string(e.cr) + ") was due");
    }

    const options& o_;
    const testing::isa_traits& traits_;
    FILTER_DLL* table_;
    system::worker_pool pool_;
    std::vector<recip_pair> recip_;
    std::unique_ptr<looped_clip> clip_;
    standin::host_standin host_;
    int threads_before_ = 0;
    // Far from frame 0, so that no window reaches before it.
    std::int64_t next_frame_ = 1 << 20, next_limit_frame_ = 1 << 20;
    std::unique_ptr<frame_memory> limit_dest_;
    std::size_t limit_bytes_ = 0;
};

} // namespace
} // namespace kelvo

int main(int argc, char** argv)
{
    using namespace kelvo;
    const options o = parse(argc, argv);
    std::unique_ptr<kelvo::standin::plugin_module> module;
    try {
        module = std::make_unique<kelvo::standin::plugin_module>(o.module);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    const testing::isa_traits* traits = traits_of_build(o.build);
    if (traits == nullptr)
        usage("no listed build is named '" + o.build + "' (--build NAME gives the build whose results to expect)");
    FILTER_DLL* table = module->filter_table();
    if (table == nullptr || table->func_proc == nullptr || table->func_init == nullptr || table->func_exit == nullptr)
        fail(o.module + ": GetFilterTable gave no record with func_proc, func_init and func_exit");
    const int processors = kelvo::system::processors_available();
    editor_bench bench(o, *traits, table, processors);
    const char* name = table->name != nullptr ? table->name : "the module";
    if (!bench.init()) {
        std::printf("kelvo_editor_bench: %s (%s) refuses this processor (func_init answered FALSE): nothing to time\n",
                    name, o.module.c_str());
        return exit_refused;
    }
    std::printf("kelvo_editor_bench: %s (%s), checked against %s's plain kernel\n", name, o.module.c_str(),
                o.build.c_str());
    std::printf("  %d processor%s in this process's affinity; the editor's thread service lends %d thread%s; "
                "strength %d\n",
                processors, processors == 1 ? "" : "s", bench.service_threads(), bench.service_threads() == 1 ? "" : "s",
                o.strength);
    std::printf("  one func_proc call per whole frame from one thread, window images held by the host; "
                "medians of %d run%s; memory limit on %d thread%s (%s loads)\n",
                o.runs, o.runs == 1 ? "" : "s", processors, processors == 1 ? "" : "s",
                bench::limit_has_wide_loads() ? "256-bit" : "128-bit");
    std::printf("  %-11s %5s %7s %9s %8s %7s %9s %8s %8s  %-8s %s\n", "size", "range", "frames", "fps", "cpu/wall",
                "threads", "limit fps", "cpu/wall", "GB/s", "output", "fps of each run");
    std::fflush(stdout);
    bench.run();
    return 0;
}
