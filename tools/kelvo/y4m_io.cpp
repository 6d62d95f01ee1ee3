/*
 * Adapts the Y4M stream classes and the pixel converter to kelvo's reader and writer interfaces.
 * Each frame read leaves its original samples in a y4m_extra beside the pixels, and the writer
 * needs that extra again to turn the filtered pixels back into samples. Conversion can go a whole
 * frame at a time through read and write, or by bands of rows through read_samples and to_yc_rows
 * on the way in and prepare, from_yc_rows and write_prepared on the way out. The writer borrows
 * the reader's format and converter, so the reader must outlive it.
 */
#include "tools/kelvo/y4m_io.h"

#include <string>

#include "tools/y4m/y4m.h"
#include "tools/y4m/yc_conversion.h"

namespace kelvo::cli {
namespace {

// A frame's own samples and parameters, kept with its pixels in the window until it is written.
struct y4m_extra : frame_extra {
    y4m::frame source;
};

class y4m_reader : public frame_reader {
public:
    // The stream has to be constructed before the converter, which is built from the format in the
    // stream's header.
    explicit y4m_reader(input_source& input) : input_(input), stream_(open(input)), converter_(stream_.format()) {}

    frame_size size() const override { return {stream_.format().width, stream_.format().height}; }
    std::int64_t frames_read() const override { return stream_.frames_read(); }
    // The smallest band that cuts no chroma row, 2 for 4:2:0. The converter's from_yc_rows refuses
    // a band that starts elsewhere.
    std::int32_t band_rows() const override
    {
        return stream_.format().has_chroma ? std::int32_t{1} << stream_.format().chroma_shift_y : 1;
    }

    // A regular file whose frames all have plain "FRAME" lines holds a whole number of them.
    std::optional<std::int64_t> frame_count() const override
    {
        const auto bytes = input_.regular_size();
        const std::uint64_t header = stream_.format().header().size();
        // Six bytes are the word FRAME and its newline. An 8-bit 4:2:0 frame of 640 x 480 thus
        // takes 460800 + 6 bytes. The test for a file shorter than the header comes first because
        // the unsigned subtraction would wrap.
        const std::uint64_t each = stream_.format().frame_bytes() + 6;
        if (!bytes || *bytes < header || (*bytes - header) % each != 0)
            return std::nullopt;
        return static_cast<std::int64_t>((*bytes - header) / each);
    }
    const y4m::format& format() const { return stream_.format(); }
    const y4m::yc_converter& converter() const { return converter_; }

    // The pixels are packed with the frame's width as their pitch, so the buffer must hold width
    // times height of them. At the end of the stream they are left as they were.
    bool read(PIXEL_YC* pixels, std::unique_ptr<frame_extra>& extra) override
    {
        if (!read_samples(extra))
            return false;
        converter_.to_yc(static_cast<const y4m_extra&>(*extra).source, pixels, stream_.format().width);
        return true;
    }

    void check_input() override { input_.check_not_shorter(); }

    bool converts_by_rows() const override { return true; }

    bool read_samples(std::unique_ptr<frame_extra>& extra) override
    {
        // An extra left from an earlier frame is used again, so its sample buffer need not be
        // allocated anew; an empty or foreign one is replaced. This is also why read and
        // to_yc_rows may downcast without a test.
        auto* kept = dynamic_cast<y4m_extra*>(extra.get());
        if (!kept) {
            extra = std::make_unique<y4m_extra>();
            kept = static_cast<y4m_extra*>(extra.get());
        }
        try {
            return stream_.read(kept->source);
        } catch (const y4m::error& e) {
            throw input_error(input_.path() + ": " + e.what());
        }
    }

    void to_yc_rows(const frame_extra& samples, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                    std::ptrdiff_t pitch) const override
    {
        converter_.to_yc_rows(static_cast<const y4m_extra&>(samples).source, y0, y1, out, pitch);
    }

private:
    // Static because it runs while the members are still being constructed. It adds the input's
    // path to a header error.
    static y4m::reader open(input_source& input)
    {
        try {
            return y4m::reader(input.stream());
        } catch (const y4m::error& e) {
            throw input_error(input.path() + ": " + e.what());
        }
    }

    input_source& input_;
    y4m::reader stream_;
    y4m::yc_converter converter_;
};

class y4m_writer : public frame_writer {
public:
    y4m_writer(output_target& output, const y4m_reader& reader)
        : output_(output), reader_(reader), stream_(open(output, reader))
    {
    }

    void write(const PIXEL_YC* pixels, std::ptrdiff_t pitch, const frame_extra* extra) override
    {
        reader_.converter().from_yc(pixels, pitch, source_of(extra), out_);
        put(out_);
    }

    // The stream is flushed first, so the target is not committed when buffered data could not be
    // written.
    void commit() override
    {
        try {
            stream_.flush();
        } catch (const y4m::error&) {
            throw std::runtime_error(output_.write_failure(""));
        }
        output_.commit();
    }

    bool converts_by_rows() const override { return true; }

    // First step of writing by bands: shapes the output frame, whose planes from_yc_rows then
    // fills band by band before write_prepared sends it. Neither this nor from_yc_rows touches the
    // stream or the frame count.
    void prepare(const frame_extra& samples, std::unique_ptr<frame_extra>& out) const override
    {
        if (!dynamic_cast<y4m_extra*>(out.get()))
            out = std::make_unique<y4m_extra>();
        reader_.converter().prepare_back(source_of(&samples), static_cast<y4m_extra&>(*out).source);
    }

    void from_yc_rows(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame_extra& samples, frame_extra& out,
                      std::int32_t y0, std::int32_t y1) const override
    {
        reader_.converter().from_yc_rows(in, pitch, source_of(&samples), static_cast<y4m_extra&>(out).source, y0, y1);
    }

    void write_prepared(const frame_extra& out) override { put(source_of(&out)); }

private:
    static const y4m::frame& source_of(const frame_extra* extra)
    {
        // The cast gives null for a null extra as well as for one of another type, so both end in
        // the exception.
        const auto* kept = dynamic_cast<const y4m_extra*>(extra);
        if (!kept)
            throw std::logic_error("a Y4M frame to write without the samples it was read from");
        return kept->source;
    }

    void put(const y4m::frame& f)
    {
        try {
            stream_.write(f);
        } catch (const y4m::error&) {
            throw std::runtime_error(output_.write_failure("at frame " + std::to_string(frames_)));
        }
        // The count goes up only after the write, so messages number frames from 0 and name the
        // one that failed.
        output_.frame_written("at frame " + std::to_string(frames_));
        ++frames_;
    }

    static y4m::writer open(output_target& output, const y4m_reader& reader)
    {
        try {
            return y4m::writer(output.stream(), reader.format());
        } catch (const y4m::error&) {
            throw std::runtime_error(output.write_failure(""));
        }
    }

    output_target& output_;
    const y4m_reader& reader_;
    y4m::writer stream_;
    y4m::frame out_;
    std::int64_t frames_ = 0;
};

} // namespace

std::unique_ptr<frame_reader> open_y4m_reader(input_source& input)
{
    return std::make_unique<y4m_reader>(input);
}

std::unique_ptr<frame_writer> open_y4m_writer(output_target& output, const frame_reader& reader)
{
    // The samples and the converter exist only in a Y4M reader, so any other input is refused
    // before a header is written.
    const auto* y4m = dynamic_cast<const y4m_reader*>(&reader);
    if (!y4m)
        throw input_error("Y4M output needs Y4M input: the output has the input's format");
    return std::make_unique<y4m_writer>(output, *y4m);
}

} // namespace kelvo::cli
