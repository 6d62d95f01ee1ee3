// Stream buffers over a file descriptor that move a MiB per system call, so that a frame is read
// and written in a few large pieces rather than in stdio-sized ones, and that keep the system's
// reason when a read or write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/system/lending_buffer.h"

namespace kelvo::system {

constexpr std::size_t io_buffer_bytes = std::size_t{1} << 20;

// Over a regular file (on POSIX systems) it also lends: the next bytes of a large request are
// mapped from the system's cache of the file rather than copied into fresh memory, which saves
// the copy and, more, the first touch of that memory (on this project's test machines a third of
// the reading thread's time); once it has lent, it reads ahead little, since what it read ahead
// would be skipped. A file that becomes shorter while its mapped part is still to be read ends
// the run with SIGBUS: the handler says so (system_files.h, note_mapped_input); one cut where a
// mapped page still holds the new end reads zeros there instead, which check_not_shorter finds.
class input_buffer : public lending_buffer {
public:
    // `name` is for messages. The descriptor stays the caller's.
    input_buffer(int fd, std::string name);

    // The next n bytes (fewer at the end of the input) without consuming them. Valid until the
    // next read. Throws std::runtime_error with the system's reason when reading fails.
    std::string_view peek(std::size_t n);

    // Lends requests of a MiB and more from a regular file that still holds them; else nothing.
    // Throws std::runtime_error with the system's reason when the file cannot be moved past them.
    std::shared_ptr<const unsigned char> lend(std::size_t n) override;

    // Bytes at..at + n - 1 of a regular file wherever the stream stands, the stream left as it is:
    // mapped (null where the system maps no files for kelvo, the file is shorter or the mapping
    // fails), or read into `to`, returning how many the file held there (fewer at its end). Throws
    // std::runtime_error with the system's reason when reading fails. Only for a regular file.
    std::shared_ptr<const unsigned char> map_at(std::uint64_t at, std::size_t n);
    std::size_t read_at(std::uint64_t at, char* to, std::size_t n);

    // A regular file that no longer holds all it has lent (a mapped page past the new end reads as
    // zeros, or raises SIGBUS) throws std::runtime_error saying so. At the end of the input the
    // file must still be as long as it was when opened, else the same. Nothing for other inputs.
    void check_not_shorter();

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    std::streamsize showmanyc() override;

private:
    // Bytes read into `to`, 0 at the end; throws on a read error.
    std::size_t read_some(char* to, std::size_t max);
    // Throws where a regular file now holds fewer than `needed` bytes.
    void check_size(std::uint64_t needed);
    // The file is read through a mapping: SIGBUS, should it become shorter, says so.
    void noted_mapping();

    int fd_;
    std::string name_;
    std::vector<char> buffer_;
    bool at_end_ = false;
    bool regular_ = false;     // a regular file, whose bytes can be mapped
    std::uint64_t offset_ = 0; // a regular file's position: where the next read starts
    std::uint64_t size_at_open_ = 0;
    std::uint64_t lent_end_ = 0; // where the last byte lent so far ends
    std::size_t read_ahead_;   // the most one read asks for, less once the buffer has lent
    bool mapped_ = false;      // lent or mapped a part of the file
};

class output_buffer : public std::streambuf {
public:
    // The descriptor stays the caller's.
    explicit output_buffer(int fd);

    // The errno of the first failed write, 0 while none has failed; after a failure nothing more
    // is written.
    int error() const { return error_; }
    // Bytes the system has taken so far, and bytes put into the buffer so far (taken or held).
    std::uint64_t written() const { return written_; }
    std::uint64_t put() const { return written_ + static_cast<std::uint64_t>(pptr() - pbase()); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool drain();
    bool write_all(const char* data, std::size_t bytes);

    int fd_;
    std::vector<char> buffer_;
    int error_ = 0;
    std::uint64_t written_ = 0;
};

} // namespace kelvo::system
