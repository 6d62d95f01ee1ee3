/*
 * Reads and writes raw frames of PIXEL_YC with no header, so the frame size must come from the
 * caller. The reader takes one frame's bytes straight into the pixel buffer and tells a clean end
 * from a frame cut short; the writer drops the row padding and sends the rows one after the other.
 * No extra is kept, since the pixels are the whole frame. Both count frames from 0 for their
 * messages.
 */
#include "tools/kelvo/yc48.h"

#include <string>

#include "tools/kelvo/errors.h"
#include "tools/y4m/y4m.h"

namespace kelvo::cli {
namespace {

// The raw layout is the processor's own on every target kelvo builds for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

std::string size_text(frame_size size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

class yc48_reader : public frame_reader {
public:
    // Where the input's size is known, a wrong --size is usually caught here, before any frame is
    // filtered. For other inputs the short read in read() finds it at the end.
    yc48_reader(input_source& input, frame_size size)
        : input_(input), size_(size), frame_bytes_(size.pixels() * sizeof(PIXEL_YC))
    {
        if (const auto bytes = input.regular_size(); bytes && *bytes % frame_bytes_ != 0)
            throw input_error(input.path() + " holds " + std::to_string(*bytes) +
                              " bytes: not a whole number of " + size_text(size) + " yc48 frames (" +
                              std::to_string(frame_bytes_) + " bytes each)");
    }

    frame_size size() const override { return size_; }
    std::int64_t frames_read() const override { return frames_; }
    // Needs no test for a remainder, because the constructor has refused a size that does not
    // divide evenly.
    std::optional<std::int64_t> frame_count() const override
    {
        if (const auto bytes = input_.regular_size())
            return static_cast<std::int64_t>(*bytes / frame_bytes_);
        return std::nullopt;
    }

    void check_input() override { input_.check_not_shorter(); }

    // The buffer must hold size_.pixels() packed pixels. Zero bytes at a frame boundary is the
    // normal end; a partial frame throws, and the count then still names that frame.
    bool read(PIXEL_YC* pixels, std::unique_ptr<frame_extra>&) override
    {
        // Through the buffer itself, so that a failed read throws with the system's reason.
        std::streambuf& in = *input_.stream().rdbuf();
        const auto got = static_cast<std::size_t>(
            in.sgetn(reinterpret_cast<char*>(pixels), static_cast<std::streamsize>(frame_bytes_)));
        if (got == 0)
            return false;
        if (got < frame_bytes_)
            throw input_error(input_.path() + " ends inside frame " + std::to_string(frames_) + " (" +
                              std::to_string(got) + " of " + std::to_string(frame_bytes_) +
                              " bytes): not a whole number of " + size_text(size_) + " yc48 frames");
        ++frames_;
        return true;
    }

private:
    input_source& input_;
    frame_size size_;
    std::size_t frame_bytes_;
    std::int64_t frames_ = 0;
};

class yc48_writer : public frame_writer {
public:
    yc48_writer(output_target& output, frame_size size) : output_(output), size_(size) {}

    void write(const PIXEL_YC* pixels, std::ptrdiff_t pitch, const frame_extra*) override
    {
        std::ostream& out = output_.stream();
        const auto row_bytes = static_cast<std::streamsize>(size_.width * sizeof(PIXEL_YC));
        // The pitch counts pixels, not bytes, and may exceed the width; only the first width
        // pixels of each row go out.
        for (std::int32_t y = 0; y < size_.height; ++y)
            out.write(reinterpret_cast<const char*>(pixels + y * pitch), row_bytes);
        output_.frame_written("at frame " + std::to_string(frames_));
        ++frames_;
    }

    void commit() override { output_.commit(); }

private:
    output_target& output_;
    frame_size size_;
    std::int64_t frames_ = 0;
};

} // namespace

// The product is taken in 64 bits, so two large sides cannot wrap around and pass the limit. The
// check stands before the reader is built because its constructor already computes the frame's
// bytes.
std::unique_ptr<frame_reader> open_yc48_reader(input_source& input, frame_size size)
{
    // Y4M's bounds: a frame's bytes then fit a 32-bit size (about 200 MB), and a mistyped size
    // cannot ask for a window of gigabytes.
    if (size.width > y4m::max_dimension || size.height > y4m::max_dimension ||
        std::int64_t{size.width} * size.height > y4m::max_pixels)
        throw usage_error("--size " + size_text(size) + ": a yc48 frame has at most " +
                          std::to_string(y4m::max_dimension) + " pixels a side and " +
                          std::to_string(y4m::max_pixels) + " in all");
    return std::make_unique<yc48_reader>(input, size);
}

std::unique_ptr<frame_writer> open_yc48_writer(output_target& output, frame_size size)
{
    return std::make_unique<yc48_writer>(output, size);
}

} // namespace kelvo::cli
