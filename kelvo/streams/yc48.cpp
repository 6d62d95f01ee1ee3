/*
 * Moves headerless raw frames between a file and memory without converting a sample. The file says
 * nothing about its dimensions, so the caller supplies them, and whether the bytes divide into
 * whole frames is the one check on them. The reader fills a slot in file order and its sampler
 * fills one by index; the codec then copies rows between the slot's packed pixels and buffers with
 * a pitch of their own, and the writer puts whole slots out. Slots are reused from frame to frame
 * and must not be mixed with another stream's, since the casts are unchecked.
 */
#include "kelvo/streams/yc48.h"

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/streams/errors.h"
#include "kelvo/streams/y4m/y4m.h"

namespace kelvo::streams {
namespace {

// The raw layout is the processor's own on every target kelvo builds for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Gives the form 640x480 for the error messages.
std::string size_text(frame_size size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A frame's pixels as they stand in the file: the editor's own, rows packed.
struct yc48_samples : frame_samples {
    std::vector<PIXEL_YC> pixels;
};

// A slot of this stream's is empty or holds samples made here.
yc48_samples& made_or_reused(std::unique_ptr<frame_samples>& slot, std::size_t pixels)
{
    if (!slot)
        slot = std::make_unique<yc48_samples>();
    auto& samples = static_cast<yc48_samples&>(*slot);
    // On reuse at the same size this neither allocates nor clears: the previous frame's pixels
    // stay until they are overwritten.
    samples.pixels.resize(pixels);
    return samples;
}

// Rows copied as they are: the samples are the editor's pixels.
class yc48_codec : public row_codec {
public:
    explicit yc48_codec(frame_size size) : size_(size) {}

    // No two rows share a sample, so any row can be converted alone.
    std::int32_t band_rows() const override { return 1; }

    void to_yc_rows(const frame_samples& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                    std::ptrdiff_t pitch) const override
    {
        // y0 offsets only the packed side, as out already points at the band's first row. At width
        // 640, a band from row 2 starts at pixel 1280 of the frame.
        copy_rows(static_cast<const yc48_samples&>(in).pixels.data() + std::size_t(y0) * width(), width(), out,
                  pitch, y1 - y0);
    }

    // Only the size matters: the copy back replaces every pixel of its rows, so nothing is taken
    // from the source frame. It must come before from_yc_rows, which writes into out without
    // creating or sizing it.
    void prepare_back(const frame_samples&, std::unique_ptr<frame_samples>& out) const override
    {
        made_or_reused(out, size_.pixels());
    }

    void from_yc_rows(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame_samples&, frame_samples& out,
                      std::int32_t y0, std::int32_t y1) const override
    {
        copy_rows(in, pitch, static_cast<yc48_samples&>(out).pixels.data() + std::size_t(y0) * width(), width(),
                  y1 - y0);
    }

private:
    std::ptrdiff_t width() const { return size_.width; }

    // Both pitches count pixels, not bytes. Only the width is copied from each row, so whatever a
    // wider pitch leaves between rows is untouched. The two buffers must not overlap, as memcpy
    // requires.
    void copy_rows(const PIXEL_YC* from, std::ptrdiff_t from_pitch, PIXEL_YC* to, std::ptrdiff_t to_pitch,
                   std::int32_t rows) const
    {
        const std::size_t row_bytes = std::size_t(size_.width) * sizeof(PIXEL_YC);
        for (std::int32_t y = 0; y < rows; ++y)
            std::memcpy(to + y * to_pitch, from + y * from_pitch, row_bytes);
    }

    frame_size size_;
};

// Frame k of a file of raw frames lies at k frame bytes.
class yc48_sampler : public frame_sampler {
public:
    yc48_sampler(input_source& input, frame_size size, std::int64_t frames)
        : input_(input), size_(size), frames_(frames)
    {
    }

    std::int64_t frames() const override { return frames_; }

    // There is no frame line to compare, so this returns true or throws. k is not compared with
    // frames_; an index past the end shows up as a short read.
    bool read(std::int64_t k, std::unique_ptr<frame_samples>& into) override
    {
        std::vector<PIXEL_YC>& pixels = made_or_reused(into, size_.pixels()).pixels;
        const std::size_t bytes = pixels.size() * sizeof(PIXEL_YC);
        // A 640x480 frame of 6-byte pixels takes 1843200 bytes, so frame 3 starts at byte 5529600.
        if (input_.read_at(static_cast<std::uint64_t>(k) * bytes, reinterpret_cast<char*>(pixels.data()), bytes) <
            bytes)
            throw input_error(input_.path() + " became shorter while kelvo was reading it");
        return true;
    }

private:
    input_source& input_;
    frame_size size_;
    std::int64_t frames_;
};

class yc48_reader : public frame_reader {
public:
    // Width and height must be at least 1, since frame_bytes_ is used as a divisor.
    yc48_reader(input_source& input, frame_size size)
        : input_(input), size_(size), frame_bytes_(size.pixels() * sizeof(PIXEL_YC)), codec_(size)
    {
        // A regular file of the wrong length is refused before any frame is read. Other input has
        // no known size, so there a partial last frame is found only when read reaches it.
        if (const auto bytes = input.regular_size(); bytes && *bytes % frame_bytes_ != 0)
            throw input_error(input.path() + " holds " + std::to_string(*bytes) +
                              " bytes: not a whole number of " + size_text(size) + " yc48 frames (" +
                              std::to_string(frame_bytes_) + " bytes each)");
    }

    frame_size size() const override { return size_; }
    std::size_t frame_bytes() const override { return frame_bytes_; }
    std::string stream_header() const override { return {}; }
    const row_codec& codec() const override { return codec_; }
    std::int64_t frames_read() const override { return frames_; }
    std::optional<std::int64_t> frame_count() const override
    {
        // The constructor has refused a size with a remainder, so this division is exact for the
        // size it saw.
        if (const auto bytes = input_.regular_size())
            return static_cast<std::int64_t>(*bytes / frame_bytes_);
        return std::nullopt;
    }

    void check_input() override { input_.check_not_shorter(); }

    std::unique_ptr<frame_sampler> sampler() override
    {
        if (const auto frames = frame_count())
            return std::make_unique<yc48_sampler>(input_, size_, *frames);
        return nullptr;
    }

    // False only when the input ends exactly between frames. The slot is created and sized before
    // the read, so it is filled even then.
    bool read(std::unique_ptr<frame_samples>& into) override
    {
        PIXEL_YC* pixels = made_or_reused(into, size_.pixels()).pixels.data();
        // Through the buffer itself, so that a failed read throws with the system's reason.
        std::streambuf& in = *input_.stream().rdbuf();
        // sgetn goes on until it has the full count or the input ends, so a short count means the
        // end and not a slow pipe.
        const auto got = static_cast<std::size_t>(
            in.sgetn(reinterpret_cast<char*>(pixels), static_cast<std::streamsize>(frame_bytes_)));
        if (got == 0)
            return false;
        // The frame number counts from 0: after two whole frames, a partial third is reported as
        // frame 2.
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
    yc48_codec codec_;
    std::int64_t frames_ = 0;
};

class yc48_writer : public frame_writer {
public:
    explicit yc48_writer(output_target& output) : output_(output) {}

    void write(const frame_samples& samples) override
    {
        const std::vector<PIXEL_YC>& pixels = static_cast<const yc48_samples&>(samples).pixels;
        // The vector's own size sets the byte count, so the writer needs no frame size; the
        // samples must hold exactly one frame, as made_or_reused leaves them.
        output_.stream().write(reinterpret_cast<const char*>(pixels.data()),
                               static_cast<std::streamsize>(pixels.size() * sizeof(PIXEL_YC)));
        // Gets the index of the frame just handed over, counted from 0.
        output_.frame_written(frames_);
        ++frames_;
    }

    // This class buffers nothing itself, so there is no flush of its own before the commit.
    void commit() override { output_.commit(); }

private:
    output_target& output_;
    std::int64_t frames_ = 0;
};

} // namespace

// Throws usage_error before reading anything. Both sides and the product are tested, since two
// permitted sides can still multiply to too many pixels; the product is taken in 64 bits so that
// it cannot overflow before the comparison.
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

// Takes neither size nor header: the format has no header, and the samples bring their own length.
std::unique_ptr<frame_writer> open_yc48_writer(output_target& output)
{
    return std::make_unique<yc48_writer>(output);
}

} // namespace kelvo::streams
