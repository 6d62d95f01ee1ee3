// The operating system's side of kelvo's files: opening, telling what a name is, and the
// temporary that becomes OUTPUT only when the run is complete. One implementation per system
// (system_files_posix.cpp, system_files_windows.cpp); names are UTF-8 on both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::system {

std::string reason(int error);
#if defined(_WIN32)
// The errno value for a Windows error code (EIO for those without one of their own).
int errno_for(unsigned long error);
#endif

// The command line as the program's entry point gets it: Unicode on Windows (wmain), the bytes
// the system passed elsewhere; each argument becomes UTF-8, as every name inside kelvo is.
#if defined(_WIN32)
using argument_char = wchar_t;
#else
using argument_char = char;
#endif
std::string argument_text(const argument_char* argument);

// The folder a path lies in ("." for a bare name).
std::string folder_of(const std::string& path);
// "NAME.kelvo-PID[-N].tmp" beside `target`, NAME shortened (at a character boundary) so that the
// whole fits in one file name however long target's own is.
std::string temporary_name(const std::string& target, int attempt, long pid);

// A file's identity on its system (device and inode, or volume and file index).
struct file_id {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const file_id&) const = default;
};

struct fd_info {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0; // for a regular file
    file_id id;
};

// Descriptors 0, 1 and 2 that the program was started without (`2>&-`) are opened on the null
// device, so that no file kelvo opens takes one of their numbers: its messages would go into
// OUTPUT. They stay missing for what kelvo reads and writes: standard_input() and
// standard_output(), and the names of those descriptors (/dev/stdout, /dev/fd/1), fail with
// EBADF rather than read or write the null device. Returns 0, or the reason (an errno value) the
// null device could not be opened. Windows keeps its standard descriptors apart from those it
// hands out: nothing to open there.
int open_missing_standard_descriptors() noexcept;

// Descriptors: -1 and errno on failure.
int open_input(const std::string& path);
int create_file(const std::string& path); // written from the start: created, or emptied
int standard_input();  // in binary mode; -1 and EBADF where the program was started without it
int standard_output(); // the same
// Whether the descriptor is a terminal (on Windows a console; the null device is none).
bool is_terminal(int fd);
void close_fd(int fd);
bool describe(int fd, fd_info& info);
// Where the descriptor is a pipe, lets it hold a MiB (where the system allows), so that a frame
// crosses it in a few calls rather than in 64 KiB pieces.
void enlarge_pipe(int fd);

// The regular file a name refers to (links followed), or nothing for another kind of file or
// none; "-" is standard input or output as `output_side` says.
std::optional<file_id> regular_file_id(const std::string& path, bool output_side);

// How OUTPUT is written: straight into what it names (a device, a pipe, a socket, a descriptor:
// `fd` is open), or through a temporary beside `target`, the regular file (existing or not) that
// OUTPUT stands for once links are followed.
struct output_plan {
    int fd = -1;
    bool owned_fd = true; // false for a descriptor kelvo did not open itself
    bool inherited = false; // `fd` is a copy of a descriptor the program was started with (/dev/stdout)
    std::string target;   // through a temporary when not empty
    bool replaces = false;
    std::uint32_t mode = 0; // of the file replaced
    std::uint32_t owner = 0; // POSIX: the file replaced's user and group
    std::uint32_t group = 0;
};
// Throws std::runtime_error naming `path` and the reason.
output_plan plan_output(const std::string& path);

struct temporary {
    int fd = -1;
    std::string name;     // empty while it has no name (Linux's unnamed temporary)
    std::string target;
};
// A new file in target's folder with the replaced file's mode and, where the system lets this
// process give it them (root, or a member of the group), its owner and group; unnamed where the system allows it,
// else under a name no other file has. Throws std::runtime_error naming `target` and the reason
// (temporary_failure).
temporary create_temporary(const output_plan& plan);
// Makes the complete temporary OUTPUT: flushed to the disk, then given target's name at once.
// Returns the reason of a failure (the temporary then removed), empty on success.
std::string install_temporary(temporary& t);
// Closes and removes what is left of the temporary.
void remove_temporary(temporary& t) noexcept;

// What create_temporary says when it fails: where the target is replaced, that the temporary could
// not be made in its folder (the file itself may well be writable); else that it cannot be created.
std::string temporary_failure(const output_plan& plan, const std::string& why);

// The pieces each system provides for the named temporary, shared by both.
long process_id();
int create_exclusive(const std::string& name); // a new file, never an existing one: -1 and errno
void set_pending(const std::string& name);     // removed by the signals that end the run
void clear_pending();
// A temporary under a name of its own beside `plan.target`; fd -1 and errno when none can be made.
temporary create_named_temporary(const output_plan& plan);

// Windows delivers Ctrl+C and Ctrl+Break on a thread of their own, while the run goes on, and a
// module copy that is loaded cannot be removed: there the handler removes the named temporary and
// asks the run to stop, which it does at its next frame, unloading and removing its copies, before
// it ends by the signal (end_by_signal); should it not get that far within two seconds, the handler
// ends it where it is (the next run then removes the copies). handle_interruptions installs the
// handlers for the whole run; interruption() is the signal that asked the run to stop, 0 while none
// has. On POSIX systems signals end the run at once (the handlers handle_interruptions installs,
// checked again by set_pending): interruption() is always 0 there.
void handle_interruptions();
int interruption() noexcept;
[[noreturn]] void end_by_signal(int sig);

// An interruption that ends the run (Ctrl+C, Ctrl+Break, SIGTERM, SIGHUP) says so on standard
// error in one line, as it comes: "kelvo: interrupted; NOTE" ("kelvo: ended by SIGTERM; NOTE"),
// NOTE what became of OUTPUT: `note` from now on (none before OUTPUT is opened), `committed`
// once note_committed() says that OUTPUT is complete, which allocates nothing and cannot fail.
// Other signals end the run in silence.
void set_interruption_note(const std::string& note, const std::string& committed);
void note_committed() noexcept;
// The exit statuses kelvo ends with on this system, for --help's closing lines.
const char* exit_statuses();

// The interruption's line for `sig` (nothing for a signal that says none) in `to`, composed
// without allocating, for a signal handler: its length, cut to `room`. On a terminal (`new_line`)
// it starts a line of its own, after the progress line or the echoed ^C.
std::size_t interruption_line(int sig, bool new_line, char* to, std::size_t room) noexcept;

// Where not even an exception can be made for running out of memory: removes the named temporary,
// says "kelvo: out of memory" and ends the run with exit status 1, allocating nothing.
[[noreturn]] void end_out_of_memory() noexcept;

// POSIX: the input `path` is being read through a mapping. Should the file become shorter before
// its mapped part is read, that read raises SIGBUS: from now on the run then says so on standard
// error, once whatever the threads that fault, removes the named temporary and exits with status 1.
void note_mapped_input(const std::string& path);

} // namespace kelvo::system
