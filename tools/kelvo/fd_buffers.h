// Stream buffers over a file descriptor that move a MiB per system call, so that a frame is read
// and written in a few large pieces rather than in stdio-sized ones, and that keep the system's
// reason when a read or write fails.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::cli {

constexpr std::size_t io_buffer_bytes = std::size_t{1} << 20;

class input_buffer : public std::streambuf {
public:
    // `name` is for messages. The descriptor stays the caller's.
    input_buffer(int fd, std::string name);

    // The next n bytes (fewer at the end of the input) without consuming them. Valid until the
    // next read. Throws std::runtime_error with the system's reason when reading fails.
    std::string_view peek(std::size_t n);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    std::streamsize showmanyc() override;

private:
    // Bytes read into `to`, 0 at the end; throws on a read error.
    std::size_t read_some(char* to, std::size_t max);

    int fd_;
    std::string name_;
    std::vector<char> buffer_;
    bool at_end_ = false;
};

class output_buffer : public std::streambuf {
public:
    // The descriptor stays the caller's.
    explicit output_buffer(int fd);

    // The errno of the first failed write, 0 while none has failed; after a failure nothing more
    // is written.
    int error() const { return error_; }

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
};

} // namespace kelvo::cli
