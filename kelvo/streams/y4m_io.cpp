/*
 * Connects the y4m reader, writer and converter to the stream interfaces of frame_io.h. Frames
 * stay in the file's own samples: the reader or its sampler fills a slot, the codec turns rows of
 * it into pixels and back into a second slot, and the writer puts that one out under the input's
 * header. Slots are filled on first use and then reused, and the casts rely on a slot staying with
 * this stream. A y4m::error from opening, reading or writing is caught here and rethrown as
 * input_error or runtime_error, with the path or the output's own message.
 */
#include "kelvo/streams/y4m_io.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"

namespace kelvo::streams {
namespace {

// A frame's own samples and parameters: as read (lent from a mapping, or copied), or as to be
// written.
struct y4m_samples : frame_samples {
    y4m::frame frame;
};

// A slot of this stream's is empty or holds samples made here.
y4m_samples& made_or_reused(std::unique_ptr<frame_samples>& slot)
{
    if (!slot)
        slot = std::make_unique<y4m_samples>();
    // The cast is unchecked: a slot holding another stream's samples would be undefined behaviour.
    return static_cast<y4m_samples&>(*slot);
}

// Read-only access for samples that already exist; they must have been created by made_or_reused,
// as this cast is unchecked too.
const y4m::frame& frame_of(const frame_samples& samples)
{
    return static_cast<const y4m_samples&>(samples).frame;
}

// The stream's conversion (kelvo/streams/y4m/yc_conversion.h), a band of rows at a time.
class y4m_codec : public row_codec {
public:
    explicit y4m_codec(const y4m::format& fmt) : fmt_(fmt), converter_(fmt) {}

    // Rows that share a chroma row stay in one band: a chroma_shift_y of 1 gives 2 rows, a shift
    // of 2 gives 4, and without chroma a row stands alone.
    std::int32_t band_rows() const override { return fmt_.has_chroma ? std::int32_t{1} << fmt_.chroma_shift_y : 1; }

    void to_yc_rows(const frame_samples& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                    std::ptrdiff_t pitch) const override
    {
        converter_.to_yc_rows(frame_of(in), y0, y1, out, pitch);
    }

    // Has to run before from_yc_rows, which writes into out without creating it.
    void prepare_back(const frame_samples& source, std::unique_ptr<frame_samples>& out) const override
    {
        converter_.prepare_back(frame_of(source), made_or_reused(out).frame);
    }

    void from_yc_rows(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame_samples& source, frame_samples& out,
                      std::int32_t y0, std::int32_t y1) const override
    {
        converter_.from_yc_rows(in, pitch, frame_of(source), static_cast<y4m_samples&>(out).frame, y0, y1);
    }

private:
    y4m::format fmt_;
    y4m::yc_converter converter_;
};

// Frames of a file whose frame lines are all plain "FRAME": frame k lies at header + k (6 + frame
// bytes).
class y4m_sampler : public frame_sampler {
public:
    y4m_sampler(input_source& input, const y4m::format& fmt, std::int64_t frames)
        : input_(input), depth_(fmt.depth), header_(fmt.header().size()), bytes_(fmt.frame_bytes()), frames_(frames)
    {
    }

    std::int64_t frames() const override { return frames_; }

    // False means the line at the computed place is not a plain "FRAME", so the index arithmetic
    // does not hold for this file; running out of bytes throws instead. k is not compared with
    // frames_ here.
    bool read(std::int64_t k, std::unique_ptr<frame_samples>& into) override
    {
        y4m::frame& f = made_or_reused(into).frame;
        // A reused slot may still carry the parameters of an earlier frame, and a plain line has
        // none.
        f.parameters.clear();
        // With a 60-byte header and 460800-byte frames, frame 2 starts at 60 + 2 * 460806 =
        // 921672.
        const std::uint64_t at = header_ + static_cast<std::uint64_t>(k) * (line_.size() + bytes_);
        // The frame line and the samples in one mapping where the system maps the file; wide
        // samples are read as 16-bit words, so at an odd address they are read into storage.
        if (const auto mapped = input_.map_at(at, line_.size() + bytes_)) {
            if (std::string_view(reinterpret_cast<const char*>(mapped.get()), line_.size()) != line_)
                return false;
            // Shares ownership of the mapping while pointing past the frame line, so the mapping
            // lives as long as the lent samples are held.
            std::shared_ptr<const unsigned char> samples(mapped, mapped.get() + line_.size());
            if (depth_ <= 8 || reinterpret_cast<std::uintptr_t>(samples.get()) % 2 == 0) {
                f.lend(std::move(samples), bytes_);
                return true;
            }
        }
        // Reached without a mapping, or with wide samples at an odd address. The array has no
        // terminator, so its length is passed along with it.
        char line[line_.size()];
        if (input_.read_at(at, line, sizeof line) < sizeof line)
            throw input_error(input_.path() + " became shorter while kelvo was reading it");
        if (std::string_view(line, sizeof line) != line_)
            return false;
        f.resize(bytes_);
        if (input_.read_at(at + line_.size(), reinterpret_cast<char*>(f.data()), bytes_) < bytes_)
            throw input_error(input_.path() + " became shorter while kelvo was reading it");
        return true;
    }

private:
    // The newline is part of the comparison: a line with parameters has a space as its sixth byte
    // and is turned down.
    static constexpr std::string_view line_ = "FRAME\n";
    input_source& input_;
    int depth_;
    std::uint64_t header_, bytes_;
    std::int64_t frames_;
};

class y4m_reader : public frame_reader {
public:
    // Opening stream_ parses the header, and codec_ is built from the resulting format, so stream_
    // must stay declared before codec_.
    explicit y4m_reader(input_source& input) : input_(input), stream_(open(input)), codec_(stream_.format()) {}

    frame_size size() const override { return {stream_.format().width, stream_.format().height}; }
    std::size_t frame_bytes() const override { return stream_.format().frame_bytes(); }
    std::string stream_header() const override { return stream_.format().header(); }
    const row_codec& codec() const override { return codec_; }
    std::int64_t frames_read() const override { return stream_.frames_read(); }

    // A regular file whose frames all have plain "FRAME" lines holds a whole number of them.
    std::optional<std::int64_t> frame_count() const override
    {
        const auto bytes = input_.regular_size();
        const std::uint64_t header = stream_.format().header().size();
        const std::uint64_t each = stream_.format().frame_bytes() + 6;
        // The header test comes first because the unsigned subtraction would wrap for a shorter
        // file. With a 60-byte header and 460800-byte frames, 921672 bytes make 2 frames and
        // 921673 make none. A size that divides evenly does not prove the lines plain, which is
        // why the sampler compares each one it reads.
        if (!bytes || *bytes < header || (*bytes - header) % each != 0)
            return std::nullopt;
        return static_cast<std::int64_t>((*bytes - header) / each);
    }

    void check_input() override { input_.check_not_shorter(); }

    // Null where frames cannot be counted, as for input that is not a regular file; reading in
    // order still works then. The sampler keeps a reference to input_, which must outlive it.
    std::unique_ptr<frame_sampler> sampler() override
    {
        const std::optional<std::int64_t> frames = frame_count();
        if (!frames)
            return nullptr;
        return std::make_unique<y4m_sampler>(input_, stream_.format(), *frames);
    }

    bool read(std::unique_ptr<frame_samples>& into) override
    {
        y4m_samples& samples = made_or_reused(into);
        try {
            return stream_.read(samples.frame);
        } catch (const y4m::error& e) {
            throw input_error(input_.path() + ": " + e.what());
        }
    }

private:
    // Static because it runs in the constructor's initializer list, before stream_ and codec_
    // exist.
    static y4m::reader open(input_source& input)
    {
        try {
            return y4m::reader(input.lender());
        } catch (const y4m::error& e) {
            throw input_error(input.path() + ": " + e.what());
        }
    }

    input_source& input_;
    y4m::reader stream_;
    y4m_codec codec_;
};

class y4m_writer : public frame_writer {
public:
    y4m_writer(output_target& output, const y4m::format& fmt) : output_(output), stream_(open(output, fmt)) {}

    void write(const frame_samples& samples) override
    {
        try {
            stream_.write(frame_of(samples));
        } catch (const y4m::error&) {
            throw std::runtime_error(output_.write_failure(frames_));
        }
        // Frames are numbered from 0, and the number moves on only after a successful write, so a
        // failure message and frame_written name the same frame.
        output_.frame_written(frames_);
        ++frames_;
    }

    void commit() override
    {
        try {
            // Flushed before the commit, so that a late write error stops it. Such an error
            // belongs to no single frame, hence the nullopt.
            stream_.flush();
        } catch (const y4m::error&) {
            throw std::runtime_error(output_.write_failure(std::nullopt));
        }
        output_.commit();
    }

private:
    static y4m::writer open(output_target& output, const y4m::format& fmt)
    {
        try {
            return y4m::writer(output.stream(), fmt);
        } catch (const y4m::error&) {
            throw std::runtime_error(output.write_failure(std::nullopt));
        }
    }

    output_target& output_;
    y4m::writer stream_;
    std::int64_t frames_ = 0;
};

} // namespace

std::unique_ptr<frame_reader> open_y4m_reader(input_source& input)
{
    return std::make_unique<y4m_reader>(input);
}

std::unique_ptr<frame_writer> open_y4m_writer(output_target& output, const std::string& stream_header)
{
    // The input's header line as its reader gave it: its tags come back as they stood.
    std::string_view line = stream_header;
    // One trailing newline is taken off before parsing; a line without one goes through as it is.
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    // Declared outside the try so that only a parse failure becomes the message below; a failure
    // to open the writer keeps its own.
    y4m::format fmt;
    try {
        fmt = y4m::parse_header(line);
    } catch (const y4m::error&) {
        throw input_error("Y4M output needs Y4M input: the output has the input's format");
    }
    return std::make_unique<y4m_writer>(output, fmt);
}

} // namespace kelvo::streams
