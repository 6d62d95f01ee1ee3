// The POSIX side of kelvo's signals: the named temporary removed when a signal ends the run, an
// interruption noted for the run to stop on, and a mapped input cut short (SIGBUS) said once.
#include "kelvo/system/system_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelvo::system {
namespace {

// The named temporary in progress, removed when a signal ends the run. A plain pointer, since a
// signal handler may only read what is already in place.
std::atomic<char*> pending_name{nullptr};
// Whether standard error was a terminal when the handlers were installed.
std::atomic<bool> error_on_terminal{false};

// Only async-signal-safe calls.
extern "C" void remove_pending_and_end(int sig)
{
    const int saved = errno;
    if (char* name = pending_name.load())
        unlink(name);
    char line[4096];
    if (const std::size_t n = interruption_line(sig, error_on_terminal.load(), line, sizeof line); n > 0)
        [[maybe_unused]] const auto said = write(2, line, n);
    signal(sig, SIG_DFL);
    raise(sig); // delivered, with its default action, as the handler returns
    errno = saved;
}

// Every signal whose default action ends the process gets the handler. One that the run inherited
// as ignored stays ignored (nohup, background jobs in scripts), and one that already has a handler
// (a sanitizer's) keeps it. Checked again whenever a name is published, so a signal reset to its
// default since then is covered too. Allocates nothing: it runs as the program starts too, where
// running out of memory could not be answered.
void watch_signals()
{
    static const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#if defined(SIGSTKFLT)
                                  SIGSTKFLT,
#endif
#if defined(SIGPWR)
                                  SIGPWR,
#endif
    };
    const auto watch = [](int s) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            return;
        struct sigaction now {};
        now.sa_handler = remove_pending_and_end;
        sigfillset(&now.sa_mask); // one handler at a time
        sigaction(s, &now, nullptr);
    };
    for (int s : signals)
        watch(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        watch(s);
}

} // namespace

// Names once published stay allocated to the end, since a handler on another thread may still be
// reading one; a run publishes a few.
void set_pending(const std::string& name)
{
    static std::vector<std::unique_ptr<char[]>> published;
    watch_signals();
    auto copy = std::make_unique<char[]>(name.size() + 1);
    std::memcpy(copy.get(), name.c_str(), name.size() + 1);
    pending_name.store(copy.get());
    published.push_back(std::move(copy));
}

void clear_pending()
{
    pending_name.store(nullptr);
}

// From the start, so that Ctrl+C says what became of OUTPUT wherever the run is.
void handle_interruptions()
{
    error_on_terminal.store(isatty(2) != 0);
    watch_signals();
}

const char* exit_statuses()
{
    return "Exit status: 0 success, 1 any other failure (said in one line), 2 bad command line.\n"
           "A signal ends kelvo by that signal: a shell shows 128 + its number (130 after Ctrl+C,\n"
           "143 after SIGTERM, 129 after SIGHUP, 141 after SIGPIPE).\n";
}

void end_out_of_memory() noexcept
{
    if (char* name = pending_name.load())
        unlink(name);
    static const char text[] = "kelvo: out of memory\n";
    [[maybe_unused]] const auto written = write(2, text, sizeof text - 1);
    _exit(1);
}

int interruption() noexcept
{
    return 0;
}

void end_by_signal(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig); // where the signal is blocked or ignored
}

namespace {

// What SIGBUS says while the input is mapped.
std::atomic<const std::string*> input_cut_message{nullptr};
// Set by the first thread to fault: several workers reading the cut input fault at once.
std::atomic<bool> input_cut_said{false};

// A failure the run reports, not a crash: one line, the temporary removed, exit status 1 (no
// core). Only async-signal-safe calls.
extern "C" void say_input_cut_and_end(int)
{
    if (input_cut_said.exchange(true)) {
        for (;;)
            pause(); // another thread says it and ends the process
    }
    if (const std::string* text = input_cut_message.load()) {
        const char* data = text->data();
        std::size_t left = text->size();
        while (left > 0) {
            const ssize_t n = write(2, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (char* name = pending_name.load())
        unlink(name);
    _exit(1);
}

} // namespace

void note_mapped_input(const std::string& path)
{
    static std::vector<std::unique_ptr<std::string>> published; // as set_pending's names
    published.push_back(std::make_unique<std::string>(
        "kelvo: cannot read " + path + ": it became shorter while kelvo was reading it (Bus error)\n"));
    input_cut_message.store(published.back().get());
    struct sigaction old {};
    // An ignored SIGBUS or a sanitizer's handler stays as it is.
    if (sigaction(SIGBUS, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler == SIG_IGN)
        return;
    struct sigaction now {};
    now.sa_handler = say_input_cut_and_end;
    sigfillset(&now.sa_mask);
    sigaction(SIGBUS, &now, nullptr);
}

} // namespace kelvo::system
