// The files behind kelvo's INPUT and OUTPUT, where "-" stands for standard input or output.
//
// The input is only ever read. An OUTPUT that is a regular file, or a name that does not exist
// yet, is written to a temporary beside it (unnamed where the system allows it) that takes its
// name only on commit(), keeping the mode of the file it replaces; a run that fails, throws or is
// interrupted leaves no partial file. Links are followed to the file they name. Anything else (a
// device, a FIFO, a socket, a descriptor such as /dev/stdout, Windows' NUL and CON) is written
// straight into, as standard output is; what is written there cannot be taken back.
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kelvo/system/fd_buffers.h"
#include "kelvo/system/system_files.h"

namespace kelvo::streams {

// Writes `text` to standard output (--help, --info); throws std::runtime_error with the system's
// reason when it cannot be written whole.
void print_to_standard_output(const std::string& text);

// True for the name that means standard input or output.
bool is_standard_stream(const std::string& path);

// True when the input and the output named are one regular file, "-" being standard input on the
// input's side and standard output on the output's.
bool same_regular_file(const std::string& input, const std::string& output);

class input_source {
public:
    // Throws std::runtime_error naming the path and the reason when it cannot be opened.
    explicit input_source(const std::string& path);
    ~input_source();
    input_source(const input_source&) = delete;
    input_source& operator=(const input_source&) = delete;

    // Reads of the stream (and of its buffer) throw std::runtime_error with the system's reason
    // when the system fails to read.
    std::istream& stream() { return *stream_; }
    // The stream's buffer, which lends a regular file's bytes where they lie (input_buffer::lend).
    system::lending_buffer& lender() { return *buffer_; }
    // The first n bytes not yet read (fewer at the end of the input), without consuming them:
    // on pipes as on files. Valid until the next read.
    std::string_view peek(std::size_t n) { return buffer_->peek(n); }
    // For messages: the path, or "standard input".
    const std::string& path() const { return path_; }
    // Throws where a regular file no longer holds the frames it lent (input_buffer).
    void check_not_shorter() { buffer_->check_not_shorter(); }
    // A regular file's bytes at..at + n - 1, the stream left where it stands (input_buffer):
    // mapped, or null; read into `to`, returning how many there were.
    std::shared_ptr<const unsigned char> map_at(std::uint64_t at, std::size_t n) { return buffer_->map_at(at, n); }
    std::size_t read_at(std::uint64_t at, char* to, std::size_t n) { return buffer_->read_at(at, to, n); }
    // The size in bytes when the input is a regular file (known before reading), else nothing.
    std::optional<std::uint64_t> regular_size() const { return regular_size_; }

private:
    std::string path_;
    int fd_ = -1;
    bool owned_fd_ = false;
    std::unique_ptr<system::input_buffer> buffer_;
    std::unique_ptr<std::istream> stream_;
    std::optional<std::uint64_t> regular_size_;
};

class output_target {
public:
    // Opens what OUTPUT names, or creates the temporary. Throws std::runtime_error naming the
    // path and the reason when that fails.
    explicit output_target(const std::string& path);
    ~output_target();
    output_target(const output_target&) = delete;
    output_target& operator=(const output_target&) = delete;

    std::ostream& stream() { return *stream_; }
    // For messages: the path, or "standard output".
    const std::string& path() const { return path_; }
    // "cannot write PATH at frame N: REASON", for a write of the stream that failed: N is the first
    // frame the system did not take whole (a full disk: the first that did not fit), which may lie
    // before `current`, the frame being put when the failure showed, since frames wait in the
    // buffer. Without frames (the stream's header) no frame is named.
    std::string write_failure(std::optional<std::int64_t> current) const;

    // After each frame, numbered from 0: what goes straight into a pipe or a device is sent on at
    // once (a reader gets whole frames as they are done); a write that failed throws
    // write_failure(frame).
    void frame_written(std::int64_t frame);

    // Flushes, then gives the temporary its name. Throws on any failure, having removed the
    // temporary.
    void commit();

private:
    struct frame_end {
        std::int64_t frame;
        std::uint64_t end; // the stream's bytes up to the frame's last
    };

    std::string path_;
    int fd_ = -1; // the descriptor written: the temporary's, or the one written straight into
    bool owned_fd_ = false;
    system::temporary temporary_;
    std::unique_ptr<system::output_buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    std::deque<frame_end> unwritten_; // frames put but not yet all taken by the system, oldest first
    bool committed_ = false;
};

} // namespace kelvo::streams
