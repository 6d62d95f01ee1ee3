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
    output_buffer out(sys::standard_output());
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
    if (is_standard_stream(path)) {
        path_ = "standard output";
        fd_ = sys::standard_output();
    } else {
        const sys::output_plan plan = sys::plan_output(path);
        if (plan.target.empty()) {
            fd_ = plan.fd;
            owned_fd_ = plan.owned_fd;
        } else {
            temporary_ = sys::create_temporary(plan);
            fd_ = temporary_.fd;
        }
    }
    sys::enlarge_pipe(fd_);
    try {
        buffer_ = std::make_unique<output_buffer>(fd_);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
    } catch (...) { // out of memory: the destructor will not run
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

std::string output_target::write_failure(const std::string& where) const
{
    const int error = buffer_->error();
    return "cannot write " + path_ + (where.empty() ? "" : " " + where) +
           (error != 0 ? ": " + sys::reason(error) : std::string());
}

void output_target::frame_written(const std::string& where)
{
    if (temporary_.fd < 0)
        stream_->flush();
    if (!*stream_ || buffer_->error() != 0)
        throw std::runtime_error(write_failure(where));
}

void output_target::commit()
{
    if (!stream_->flush() || buffer_->error() != 0) {
        sys::remove_temporary(temporary_);
        throw std::runtime_error(write_failure(""));
    }
    if (temporary_.fd >= 0) {
        if (const std::string failure = sys::install_temporary(temporary_); !failure.empty())
            throw std::runtime_error("cannot write " + path_ + ": " + failure);
    }
    committed_ = true;
}

} // namespace kelvo::cli
