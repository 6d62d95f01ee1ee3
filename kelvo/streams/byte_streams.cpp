/*
 * Opens the descriptors behind the input and the output, wraps each in a buffer and a standard
 * stream, and turns system failures into exceptions that name the path. An output is either
 * written straight into its descriptor or collected in a temporary; the constructor settles which,
 * and `temporary_.fd` tells the later calls. The caller puts a frame into the stream, then calls
 * `frame_written`, and ends with `commit`. Since bytes wait in the buffer, the queue of frame ends
 * is held against the count of bytes written to find the frame a failure belongs to.
 */
#include "kelvo/streams/byte_streams.h"

#include <cerrno>
#include <stdexcept>

namespace kelvo::streams {

bool is_standard_stream(const std::string& path)
{
    return path == "-";
}

void print_to_standard_output(const std::string& text)
{
    const int fd = system::standard_output();
    if (fd < 0)
        throw std::runtime_error("cannot write standard output: " + system::reason(errno));
    system::output_buffer out(fd);
    // `sputn` may only fill the buffer, so the sync is what brings a failed write to light.
    if (out.sputn(text.data(), static_cast<std::streamsize>(text.size())) != static_cast<std::streamsize>(text.size()) ||
        out.pubsync() != 0)
        throw std::runtime_error("cannot write standard output: " + system::reason(out.error()));
}

bool same_regular_file(const std::string& input, const std::string& output)
{
    const auto in = system::regular_file_id(input, false);
    // Two empty optionals compare equal, so without the test of `in` two pipes would pass for one
    // file.
    return in && in == system::regular_file_id(output, true);
}

input_source::input_source(const std::string& path) : path_(path)
{
    if (is_standard_stream(path)) {
        path_ = "standard input";
        fd_ = system::standard_input();
        if (fd_ < 0)
            throw std::runtime_error("cannot read standard input: " + system::reason(errno));
    } else {
        fd_ = system::open_input(path);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + system::reason(errno));
        // Set only for a descriptor opened here: the destructor leaves standard input open.
        owned_fd_ = true;
    }
    system::fd_info info;
    // A failed description is no error; the size then stays unknown.
    if (system::describe(fd_, info)) {
        if (info.directory) {
            system::close_fd(fd_);
            throw std::runtime_error("cannot read " + path + ": it is a directory");
        }
        if (info.regular)
            regular_size_ = info.size;
    }
    system::enlarge_pipe(fd_);
    buffer_ = std::make_unique<system::input_buffer>(fd_, path_);
    stream_ = std::make_unique<std::istream>(buffer_.get());
}

input_source::~input_source()
{
    if (owned_fd_)
        system::close_fd(fd_);
}

output_target::output_target(const std::string& path) : path_(path)
{
    bool inherited = false; // standard output, or a name of a descriptor kelvo was started with
    const char* note = " is cut short"; // what an interruption says of OUTPUT
    if (is_standard_stream(path)) {
        path_ = "standard output";
        fd_ = system::standard_output();
        if (fd_ < 0)
            throw std::runtime_error("cannot write standard output: " + system::reason(errno));
        inherited = true;
    } else {
        const system::output_plan plan = system::plan_output(path);
        // An empty target means there is nothing to rename later: the plan's descriptor is written
        // as it is.
        if (plan.target.empty()) {
            fd_ = plan.fd;
            owned_fd_ = plan.owned_fd;
            inherited = plan.inherited;
        } else {
            temporary_ = system::create_temporary(plan);
            fd_ = temporary_.fd;
            note = plan.replaces ? " left as it was" : " not written";
        }
    }
    try {
        // As gzip and zstd: binary video on the user's terminal is a mistake, not a wish. A
        // terminal named as a device (/dev/tty) is written as any device.
        if (inherited && system::is_terminal(fd_))
            throw std::runtime_error(path_ + " is a terminal: video is not written to one "
                                     "(redirect it: > FILE, or | PROGRAM)");
        system::set_interruption_note(path_ + note, path_ + " is complete");
        system::enlarge_pipe(fd_);
        buffer_ = std::make_unique<system::output_buffer>(fd_);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
    } catch (...) { // the destructor will not run
        system::remove_temporary(temporary_);
        if (owned_fd_)
            system::close_fd(fd_);
        throw;
    }
}

output_target::~output_target()
{
    // Also reached after `commit` has failed and removed the temporary itself, so the removal must
    // bear being repeated.
    if (!committed_)
        system::remove_temporary(temporary_);
    if (owned_fd_)
        system::close_fd(fd_);
}

std::string output_target::write_failure(std::optional<std::int64_t> current) const
{
    // Ends ascend, so the first one past the bytes written is the frame cut short. With ends 100,
    // 200 and 300 and 150 bytes written, frame 1 is named even if `current` is 2.
    for (const frame_end& f : unwritten_)
        if (f.end > buffer_->written()) {
            current = f.frame;
            break;
        }
    const int error = buffer_->error();
    return "cannot write " + path_ + (current ? " at frame " + std::to_string(*current) : std::string()) +
           (error != 0 ? ": " + system::reason(error) : std::string());
}

void output_target::frame_written(std::int64_t frame)
{
    if (!*stream_ || buffer_->error() != 0)
        throw std::runtime_error(write_failure(frame)); // the frame's own end is not known then
    // `put()` is this frame's end only because the frame is already in the stream and the next is
    // not.
    unwritten_.push_back({frame, buffer_->put()});
    // A temporary skips the flush and lets frames gather in the buffer.
    if (temporary_.fd < 0)
        stream_->flush();
    if (!*stream_ || buffer_->error() != 0)
        throw std::runtime_error(write_failure(frame));
    // Keeps only frames the system has yet to take whole, so the queue stays short on long runs.
    while (!unwritten_.empty() && unwritten_.front().end <= buffer_->written())
        unwritten_.pop_front();
}

void output_target::commit()
{
    // The flush must precede the renaming, or the file could take its name without its last bytes.
    if (!stream_->flush() || buffer_->error() != 0) {
        system::remove_temporary(temporary_);
        throw std::runtime_error(write_failure(std::nullopt));
    }
    if (temporary_.fd >= 0) {
        if (const std::string failure = system::install_temporary(temporary_); !failure.empty())
            throw std::runtime_error("cannot write " + path_ + ": " + failure);
    }
    // Set only once the installation has succeeded; until then the destructor still removes the
    // temporary.
    committed_ = true;
    unwritten_.clear();
    system::note_committed();
}

} // namespace kelvo::streams
