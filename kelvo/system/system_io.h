// The operating system's side of kelvo's reading and writing and of the machine it runs on: one
// implementation per system (system_io_posix.cpp, system_io_windows.cpp), beside system_files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvo::system {

// One read or write of at most `max` bytes: what moved, 0 at the end of the input, -1 and errno
// on failure (EINTR included: the caller tries again).
long read_some(int fd, char* to, std::size_t max);
long write_some(int fd, const char* data, std::size_t bytes);

// For a regular file: its size, and the descriptor's position in it. Nothing for other inputs.
struct regular_input {
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};
std::optional<regular_input> regular_input_of(int fd);
// A regular file's size now; nothing where it cannot be told.
std::optional<std::uint64_t> current_size(int fd);

// Bytes at..at + n - 1 of a regular file, mapped read-only and held while the pointer lives; null
// where the system maps no files for kelvo (Windows), the file is shorter than that, or the
// mapping fails: the caller reads instead. Not populated: whoever reads it faults its pages in.
std::shared_ptr<const unsigned char> map_input(int fd, std::uint64_t at, std::size_t n);
// Moves the descriptor to `at`; false and errno on failure.
bool seek(int fd, std::uint64_t at);

// The processors this process may run on, at least 1.
std::int32_t processors_available();
// The size of the smallest cache a processor of this process keeps to itself (L2, else L1),
// nothing where the system does not tell.
std::optional<std::size_t> private_cache_size();

// How the system names a module's file (".so", ".auf"), whether a path given on the command line
// names a folder (else the loader searches its own path for it), and this folder ("./").
const char* module_suffix();
bool names_a_folder(const std::string& path);
const char* this_folder();

// Standard error: whether it is a terminal, and its width in columns where the terminal says.
bool standard_error_is_terminal();
std::optional<std::size_t> standard_error_width();

} // namespace kelvo::system
