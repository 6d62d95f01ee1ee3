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
    explicit y4m_reader(input_source& input) : input_(input), stream_(open(input)), converter_(stream_.format()) {}

    frame_size size() const override { return {stream_.format().width, stream_.format().height}; }
    std::int64_t frames_read() const override { return stream_.frames_read(); }
    std::int32_t band_rows() const override
    {
        return stream_.format().has_chroma ? std::int32_t{1} << stream_.format().chroma_shift_y : 1;
    }

    // A regular file whose frames all have plain "FRAME" lines holds a whole number of them.
    std::optional<std::int64_t> frame_count() const override
    {
        const auto bytes = input_.regular_size();
        const std::uint64_t header = stream_.format().header().size();
        const std::uint64_t each = stream_.format().frame_bytes() + 6;
        if (!bytes || *bytes < header || (*bytes - header) % each != 0)
            return std::nullopt;
        return static_cast<std::int64_t>((*bytes - header) / each);
    }
    const y4m::format& format() const { return stream_.format(); }
    const y4m::yc_converter& converter() const { return converter_; }

    bool read(PIXEL_YC* pixels, std::unique_ptr<frame_extra>& extra) override
    {
        auto* kept = dynamic_cast<y4m_extra*>(extra.get());
        if (!kept) {
            extra = std::make_unique<y4m_extra>();
            kept = static_cast<y4m_extra*>(extra.get());
        }
        try {
            if (!stream_.read(kept->source))
                return false;
        } catch (const y4m::error& e) {
            throw input_error(input_.path() + ": " + e.what());
        }
        converter_.to_yc(kept->source, pixels, stream_.format().width);
        return true;
    }

private:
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
        const auto* kept = dynamic_cast<const y4m_extra*>(extra);
        if (!kept)
            throw std::logic_error("a Y4M frame to write without the samples it was read from");
        reader_.converter().from_yc(pixels, pitch, kept->source, out_);
        try {
            stream_.write(out_);
        } catch (const y4m::error&) {
            throw std::runtime_error(output_.write_failure("at frame " + std::to_string(frames_)));
        }
        ++frames_;
    }

    void commit() override
    {
        try {
            stream_.flush();
        } catch (const y4m::error&) {
            throw std::runtime_error(output_.write_failure(""));
        }
        output_.commit();
    }

private:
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
    const auto* y4m = dynamic_cast<const y4m_reader*>(&reader);
    if (!y4m)
        throw input_error("Y4M output needs Y4M input: the output has the input's format");
    return std::make_unique<y4m_writer>(output, *y4m);
}

} // namespace kelvo::cli
