// YUV4MPEG2 streams: the header, frames as they stand in the stream, a reader that needs no seeking
// (pipes, stdin) and a writer that repeats the input's header.
//
// A stream is one header line, "YUV4MPEG2" followed by space-separated tags, then frames, each a
// line "FRAME" (optionally followed by parameters) and the planes Y, Cb, Cr (and alpha for C444alpha),
// rows packed, one byte per sample at 8 bits and two little-endian bytes above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/system/large_pages.h"
#include "kelvo/system/lending_buffer.h"

namespace kelvo::streams::y4m {

// Every fault in a stream: the message names the problem, and the frame (counted from 0) where
// one is concerned.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds on a frame, so that a damaged header cannot ask for a huge allocation.
constexpr std::int32_t max_dimension = 16384;
constexpr std::int64_t max_pixels = std::int64_t{1} << 25; // 8192 x 4096, or 7680 x 4320
constexpr std::size_t max_line = 4096;                     // header and frame-header lines

struct ratio {
    std::int64_t num = 0;
    std::int64_t den = 0;
};

struct format {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int depth = 8;             // bits per sample: 8, 9, 10, 12, 14 or 16
    bool has_chroma = true;    // false for Cmono*
    bool has_alpha = false;    // C444alpha: a fourth plane, carried through untouched
    int chroma_shift_x = 1;    // log2 of the horizontal chroma subsampling (4:2:0: 1, 4:1:1: 2)
    int chroma_shift_y = 1;    // log2 of the vertical chroma subsampling
    bool full_range = false;   // XCOLORRANGE=FULL; otherwise studio range
    std::string colour_space;  // the C tag's value, "420jpeg" when the tag is absent
    ratio frame_rate;          // F; 0:0 when absent
    ratio aspect;              // A; 0:0 when absent or unknown
    char interlacing = '?';    // I: p, t, b, m; '?' when absent or unknown
    std::vector<std::string> tags; // every tag as it stood, in order: written back unchanged

    std::int32_t chroma_width() const { return has_chroma ? ((width - 1) >> chroma_shift_x) + 1 : 0; }
    std::int32_t chroma_height() const { return has_chroma ? ((height - 1) >> chroma_shift_y) + 1 : 0; }
    std::size_t sample_bytes() const { return depth > 8 ? 2 : 1; }
    std::size_t luma_plane_bytes() const;
    std::size_t chroma_plane_bytes() const;
    std::size_t frame_bytes() const;
    std::uint32_t max_code() const { return (std::uint32_t{1} << depth) - 1; }

    // The header line as it is written, newline included.
    std::string header() const;
};

// Parses a header line (without its newline). Throws error naming the fault.
format parse_header(std::string_view line);

// Leaves new elements uninitialised: frame storage is always filled (read from the stream or
// converted into) before it is used, so zeroing it first would only write every page twice. Whole
// frames go on large pages where the system has them (kelvo/system/large_pages.h).
template <typename T>
struct uninitialised_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <typename U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(system::allocate_frame_memory(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { system::free_frame_memory(p, n * sizeof(T)); }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// One frame as it stands in the stream.
class frame {
public:
    // What followed "FRAME" on the frame's header line (empty, or starting with a blank), written
    // back as it stood.
    std::string parameters;

    // Owned storage of `bytes`, written through data() and words().
    void resize(std::size_t bytes)
    {
        lent_.reset();
        storage_.resize((bytes + 1) / 2);
        bytes_ = bytes;
    }
    // Samples lent by the stream (lending_buffer) in place of owned storage, read-only, held until
    // the next resize or lend; for samples of more than 8 bits at an even address.
    void lend(std::shared_ptr<const unsigned char> bytes, std::size_t n)
    {
        lent_ = std::move(bytes);
        bytes_ = n;
    }
    bool is_lent() const { return lent_ != nullptr; }

    std::size_t size() const { return bytes_; }
    // Writable only when owned (after resize).
    unsigned char* data() { return reinterpret_cast<unsigned char*>(storage_.data()); }
    const unsigned char* data() const
    {
        return lent_ ? lent_.get() : reinterpret_cast<const unsigned char*>(storage_.data());
    }
    // Samples of more than 8 bits, for formats that have them; plane offsets are even.
    std::uint16_t* words() { return storage_.data(); }
    const std::uint16_t* words() const { return reinterpret_cast<const std::uint16_t*>(data()); }

private:
    // 16-bit storage so wide samples are addressed as such
    std::vector<std::uint16_t, uninitialised_allocator<std::uint16_t>> storage_;
    std::shared_ptr<const unsigned char> lent_;
    std::size_t bytes_ = 0;
};

class reader {
public:
    // Reads and checks the stream header. Reads only forward: any stream, pipes included. Each
    // frame's samples are copied out of the stream.
    explicit reader(std::istream& in) : reader(*in.rdbuf(), nullptr) {}
    // The same from a stream buffer that lends: a frame is lent its samples where the buffer
    // lends them, and copied where it does not.
    explicit reader(system::lending_buffer& in) : reader(in, &in) {}

    const y4m::format& format() const { return format_; }

    // Reads the next frame into f; false when the stream ends cleanly before a frame begins.
    bool read(frame& f);

    // Frames read so far: the number of the next frame.
    std::int64_t frames_read() const { return frames_; }

private:
    reader(std::streambuf& in, system::lending_buffer* lender);

    std::streambuf& in_;
    system::lending_buffer* lender_; // in_, where it lends
    y4m::format format_;
    std::int64_t frames_ = 0;
};

class writer {
public:
    // Writes the header of fmt at once.
    writer(std::ostream& out, const y4m::format& fmt);

    void write(const frame& f);
    void flush();

private:
    void put(const void* data, std::size_t bytes);

    std::ostream& out_;
    y4m::format format_;
    std::int64_t frames_ = 0;
};

} // namespace kelvo::streams::y4m
