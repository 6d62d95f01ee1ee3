#include "kelvo/streams/byte_streams.h"

#include <cerrno>
#include <stdexcept>

namespace kelvo::cli {

bool is_standard_stream(const std::string& path)
{
    return path == "-";
}

void print_to_standard_output(const std::string& text)
{
    const int fd = sys::standard_output();
    if (fd < 0)
        throw std::runtime_error("cannot write standard output: " + sys::reason(errno));
    output_buffer out(fd);
    if (out.sputn(text.data(), static_cast<std::streamsize>(text.size())) != static_cast<std::streamsize>(text.size()) ||
        out.pubsync() != 0)
        throw std::runtime_error("cannot write standard output: " + sys::reason(out.error()));
}

bool same_regular_file(const std::string& input, const std::string& output)
{
    const auto in = sys::regular_file_id(input, false);
    return in && in == sys::regular_file_id(output, true);
}

input_source::input_source(const std::string& path) : path_(path)
{
    if (is_standard_stream(path)) {
        path_ = "standard input";
        fd_ = sys::standard_input();
        if (fd_ < 0)
            throw std::runtime_error("cannot read standard input: " + sys::reason(errno));
    } else {
        fd_ = sys::open_input(path);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + sys::reason(errno));
        owned_fd_ = true;
    }
    sys::fd_info info;
    if (sys::describe(fd_, info)) {
        if (info.directory) {
            sys::close_fd(fd_);
            throw std::runtime_error("cannot read " + path + ": it is a directory");
        }
        if (info.regular)
            regular_size_ = info.size;
    }
    sys::enlarge_pipe(fd_);
    buffer_ = std::make_unique<input_buffer>(fd_, path_);
    stream_ = std::make_unique<std::istream>(buffer_.get());
}

input_source::~input_source()
{
    if (owned_fd_)
        sys::close_fd(fd_);
}

output_target::output_target(const std::string& path) : path_(path)
{
    bool inherited = false; // standard output, or a name of a descriptor kelvo was started with
    const char* note = " is cut short"; // what an interruption says of OUTPUT
    if (is_standard_stream(path)) {
        path_ = "standard output";
        fd_ = sys::standard_output();
        if (fd_ < 0)
            throw std::runtime_error("cannot write standard output: " + sys::reason(errno));
        inherited = true;
    } else {
        const sys::output_plan plan = sys::plan_output(path);
        if (plan.target.empty()) {
            fd_ = plan.fd;
            owned_fd_ = plan.owned_fd;
            inherited = plan.inherited;
        } else {
            temporary_ = sys::create_temporary(plan);
            fd_ = temporary_.fd;
            note = plan.replaces ? " left as it was" : " not written";
        }
    }
    try {
        // As gzip and zstd: binary video on the user's terminal is a mistake, not a wish. A
        // terminal named as a device (/dev/tty) is written as any device.
        if (inherited && sys::is_terminal(fd_))
            throw std::runtime_error(path_ + " is a terminal: video is not written to one "
                                     "(redirect it: > FILE, or | PROGRAM)");
        sys::set_interruption_note(path_ + note, path_ + " is complete");
        sys::enlarge_pipe(fd_);
        buffer_ = std::make_unique<output_buffer>(fd_);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
    } catch (...) { // the destructor will not run
        sys::remove_temporary(temporary_);
        if (owned_fd_)
            sys::close_fd(fd_);
        throw;
    }
}

output_target::~output_target()
{
    if (!committed_)
        sys::remove_temporary(temporary_);
    if (owned_fd_)
        sys::close_fd(fd_);
}

std::string output_target::write_failure(std::optional<std::int64_t> current) const
{
    for (const frame_end& f : unwritten_)
        if (f.end > buffer_->written()) {
            current = f.frame;
            break;
        }
    const int error = buffer_->error();
    return "cannot write " + path_ + (current ? " at frame " + std::to_string(*current) : std::string()) +
           (error != 0 ? ": " + sys::reason(error) : std::string());
}

void output_target::frame_written(std::int64_t frame)
{
    if (!*stream_ || buffer_->error() != 0)
        throw std::runtime_error(write_failure(frame)); // the frame's own end is not known then
    unwritten_.push_back({frame, buffer_->put()});
    if (temporary_.fd < 0)
        stream_->flush();
    if (!*stream_ || buffer_->error() != 0)
        throw std::runtime_error(write_failure(frame));
    while (!unwritten_.empty() && unwritten_.front().end <= buffer_->written())
        unwritten_.pop_front();
}

void output_target::commit()
{
    if (!stream_->flush() || buffer_->error() != 0) {
        sys::remove_temporary(temporary_);
        throw std::runtime_error(write_failure(std::nullopt));
    }
    if (temporary_.fd >= 0) {
        if (const std::string failure = sys::install_temporary(temporary_); !failure.empty())
            throw std::runtime_error("cannot write " + path_ + ": " + failure);
    }
    committed_ = true;
    unwritten_.clear();
    sys::note_committed();
}

} // namespace kelvo::cli
