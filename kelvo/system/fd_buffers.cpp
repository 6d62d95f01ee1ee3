#include "kelvo/system/fd_buffers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kelvo/system/system_files.h"
#include "kelvo/system/system_io.h"

namespace kelvo::system {

// What is read ahead once the buffer lends: enough for the lines between the lent pieces.
constexpr std::size_t lending_read_ahead = 4096;
// Smaller requests are copied: mapping costs more than copying them.
constexpr std::size_t smallest_lent = std::size_t{1} << 20;

input_buffer::input_buffer(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buffer_(io_buffer_bytes), read_ahead_(io_buffer_bytes)
{
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    if (const std::optional<regular_input> file = regular_input_of(fd_)) {
        regular_ = true;
        offset_ = file->position;
        size_at_open_ = file->size;
    }
}

void input_buffer::check_not_shorter()
{
    check_size(lent_end_);
}

void input_buffer::check_size(std::uint64_t needed)
{
    if (!regular_ || needed == 0)
        return;
    const std::optional<std::uint64_t> size = current_size(fd_);
    if (size && *size < needed)
        throw std::runtime_error("cannot read " + name_ + ": it became shorter while kelvo was reading it");
}

std::shared_ptr<const unsigned char> input_buffer::lend(std::size_t n)
{
    if (!regular_ || n < smallest_lent)
        return {};
    const auto held = static_cast<std::size_t>(egptr() - gptr());
    const std::uint64_t at = offset_ - held; // the stream's position in the file
    // Not populated here: the workers that read a frame fault its pages in, in parallel. Populating
    // on this thread cost about 2 ms per 12 MB frame, which 8 workers then waited for (1080p 16-bit
    // 4:4:4, --threads 8: 0.16 against 0.14 s for 50 frames).
    std::shared_ptr<const unsigned char> lent = map_input(fd_, at, n);
    if (!lent)
        return {};
    if (n <= held) {
        gbump(static_cast<int>(n));
    } else {
        if (!seek(fd_, at + n))
            throw std::runtime_error("cannot read " + name_ + ": " + std::strerror(errno));
        offset_ = at + n;
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    lent_end_ = std::max(lent_end_, at + n);
    read_ahead_ = lending_read_ahead;
    noted_mapping();
    return lent;
}

void input_buffer::noted_mapping()
{
    if (!mapped_)
        note_mapped_input(name_);
    mapped_ = true;
}

std::shared_ptr<const unsigned char> input_buffer::map_at(std::uint64_t at, std::size_t n)
{
    if (!regular_)
        return {};
    std::shared_ptr<const unsigned char> mapped = map_input(fd_, at, n);
    if (mapped) {
        lent_end_ = std::max(lent_end_, at + n);
        noted_mapping();
    }
    return mapped;
}

std::size_t input_buffer::read_at(std::uint64_t at, char* to, std::size_t n)
{
    if (!regular_)
        return 0;
    // The descriptor goes there and back: the stream's own reads continue from offset_.
    const auto fail = [this] { throw std::runtime_error("cannot read " + name_ + ": " + std::strerror(errno)); };
    if (!seek(fd_, at))
        fail();
    std::size_t got = 0;
    while (got < n) {
        const long r = system::read_some(fd_, to + got, n - got);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r == 0)
            break;
        else if (errno != EINTR)
            fail();
    }
    if (!seek(fd_, offset_))
        fail();
    return got;
}

std::size_t input_buffer::read_some(char* to, std::size_t max)
{
    if (at_end_ || max == 0)
        return 0;
    for (;;) {
        const long n = system::read_some(fd_, to, max);
        if (n > 0) {
            offset_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            // A file cut where a frame ends, or inside one already mapped, ends here too early.
            check_size(std::max(size_at_open_, offset_));
            at_end_ = true;
            return 0;
        }
        if (errno != EINTR)
            throw std::runtime_error("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

std::string_view input_buffer::peek(std::size_t n)
{
    std::size_t held = static_cast<std::size_t>(egptr() - gptr());
    if (held < n && !at_end_) {
        // Move what is held to the front and read behind it until n bytes are there.
        if (buffer_.size() < n) {
            std::vector<char> bigger(n);
            std::memcpy(bigger.data(), gptr(), held);
            buffer_.swap(bigger);
        } else {
            std::memmove(buffer_.data(), gptr(), held);
        }
        while (held < n) {
            const std::size_t got = read_some(buffer_.data() + held, buffer_.size() - held);
            if (got == 0)
                break;
            held += got;
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + held);
    }
    return {gptr(), std::min(held, n)};
}

input_buffer::int_type input_buffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const std::size_t got = read_some(buffer_.data(), std::min(buffer_.size(), read_ahead_));
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize input_buffer::xsgetn(char* s, std::streamsize n)
{
    auto wanted = static_cast<std::size_t>(n);
    const std::size_t held = std::min(wanted, static_cast<std::size_t>(egptr() - gptr()));
    std::memcpy(s, gptr(), held);
    gbump(static_cast<int>(held));
    std::size_t done = held;
    // What is left of a large request goes straight into the caller's memory, a small one
    // through the buffer.
    while (done < wanted) {
        if (wanted - done >= buffer_.size()) {
            const std::size_t got = read_some(s + done, wanted - done);
            if (got == 0)
                break;
            done += got;
        } else {
            if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                break;
            const std::size_t take = std::min(wanted - done, static_cast<std::size_t>(egptr() - gptr()));
            std::memcpy(s + done, gptr(), take);
            gbump(static_cast<int>(take));
            done += take;
        }
    }
    return static_cast<std::streamsize>(done);
}

std::streamsize input_buffer::showmanyc()
{
    return at_end_ ? -1 : 0;
}

output_buffer::output_buffer(int fd) : fd_(fd), buffer_(io_buffer_bytes)
{
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool output_buffer::write_all(const char* data, std::size_t bytes)
{
    if (error_ != 0)
        return false;
    while (bytes > 0) {
        const long n = write_some(fd_, data, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        bytes -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool output_buffer::drain()
{
    const bool ok = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return ok;
}

output_buffer::int_type output_buffer::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize output_buffer::xsputn(const char* s, std::streamsize n)
{
    const auto bytes = static_cast<std::size_t>(n);
    if (bytes <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), s, bytes);
        pbump(static_cast<int>(bytes));
        return n;
    }
    // A large piece goes out in one call of its own after what is buffered.
    if (!drain())
        return 0;
    if (bytes >= buffer_.size())
        return write_all(s, bytes) ? n : 0;
    std::memcpy(pptr(), s, bytes);
    pbump(static_cast<int>(bytes));
    return n;
}

int output_buffer::sync()
{
    return drain() ? 0 : -1;
}

} // namespace kelvo::system
