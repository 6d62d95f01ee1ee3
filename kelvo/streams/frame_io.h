// Frames in and out of kelvo, one at a time, so that a clip streams through a window of frames.
//
// One path for every format: a reader yields each frame's samples as the format holds them (lent
// from a mapping, or read); the format's row codec turns rows of them into the editor's pixels and
// filtered pixels back into samples, a band at a time on any thread; a writer takes the samples.
// A reader hands over frames in order and never seeks, so it works on pipes; a writer takes each
// filtered frame as soon as it is done. Formats implement these against the byte streams of
// byte_streams.h and register in formats.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/host_records.h"
#include "kelvo/streams/errors.h"

namespace kelvo::streams {

struct frame_size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t pixels() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// A frame as its format holds it: what a reader read, or what a writer is to write.
class frame_samples {
public:
    virtual ~frame_samples() = default;
};

// Rows of a format's samples to the editor's pixels and back, for frames of one stream. Every
// method may run on any thread, for different bands of one frame at once.
class row_codec {
public:
    virtual ~row_codec() = default;

    // The rows a band must start on a multiple of (the height of a chroma sample's rows in
    // subsampled formats), so that bands convert on their own.
    virtual std::int32_t band_rows() const = 0;

    // Rows y0..y1-1 of `in` (y0 a multiple of band_rows(), or y1 the height) into `out`, which
    // points at row y0, rows `pitch` pixels apart.
    virtual void to_yc_rows(const frame_samples& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out,
                            std::ptrdiff_t pitch) const = 0;

    // Shapes `out` for the filtered frame of `source`, so that from_yc_rows can fill it a band at a
    // time: made where it is empty, else reused (a stream's slots hold only the samples its own
    // codec and reader made).
    virtual void prepare_back(const frame_samples& source, std::unique_ptr<frame_samples>& out) const = 0;

    // Rows y0..y1-1 of filtered pixels (`in` at row y0, rows `pitch` pixels apart) into `out`,
    // shaped by prepare_back, given the samples `source` they were filtered from.
    virtual void from_yc_rows(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame_samples& source,
                              frame_samples& out, std::int32_t y0, std::int32_t y1) const = 0;
};

// Frames of a regular file read where they lie, in any order, the reader left where it stands:
// for measuring a clip across its length before it streams.
class frame_sampler {
public:
    virtual ~frame_sampler() = default;

    // The frames of the file.
    virtual std::int64_t frames() const = 0;

    // Frame k's samples (0 <= k < frames()) into `into` (made, or reused where it is one of this
    // sampler's), as the reader would give them. False where the frame is not where the file's
    // layout puts it (a Y4M frame line with parameters before it): the file cannot be sampled.
    // Throws input_error for a file cut short, std::runtime_error where reading fails.
    virtual bool read(std::int64_t k, std::unique_ptr<frame_samples>& into) = 0;
};

class frame_reader {
public:
    virtual ~frame_reader() = default;

    // Known once the reader is open.
    virtual frame_size size() const = 0;

    // The bytes of one frame's samples as the input holds them.
    virtual std::size_t frame_bytes() const = 0;

    // What an output of this stream begins with: a Y4M stream's header line; nothing for raw
    // frames.
    virtual std::string stream_header() const = 0;

    // The codec for this stream's frames, for as long as the reader lives.
    virtual const row_codec& codec() const = 0;

    // Reads the next frame's samples into `into`: made where it is empty, else reused (samples this
    // reader or its codec made). Returns false at the clean end of the input; throws input_error for
    // a fault.
    virtual bool read(std::unique_ptr<frame_samples>& into) = 0;

    // Frames read so far.
    virtual std::int64_t frames_read() const = 0;

    // Throws where the input no longer holds what was read of it (a regular file that became
    // shorter: its mapped frames past the new end read as zeros). Called before filtered frames
    // are written, once the frames they came from have been used.
    virtual void check_input() = 0;

    // Frames in the whole input when known before reading it all (a regular file), for progress.
    virtual std::optional<std::int64_t> frame_count() const = 0;

    // Where the input is a regular file whose frames lie at places its length tells (frame_count()
    // known), a sampler of them; else null.
    virtual std::unique_ptr<frame_sampler> sampler() { return nullptr; }
};

class frame_writer {
public:
    virtual ~frame_writer() = default;

    // Writes one filtered frame, as the codec's from_yc_rows made it.
    virtual void write(const frame_samples& samples) = 0;

    // The whole run succeeded: make the output appear. Without it nothing is left behind.
    virtual void commit() = 0;
};

} // namespace kelvo::streams
