// Frames in and out of kelvo, one at a time, so that a clip streams through a window of frames.
//
// A reader hands over frames in order as the window asks for them and never seeks, so it works on
// pipes; a writer takes each filtered frame as soon as it is done. Formats implement both against
// the byte streams of byte_streams.h and register in formats.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "host/host_records.h"
#include "tools/kelvo/errors.h"

namespace kelvo::cli {

struct frame_size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t pixels() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// What a format keeps of an input frame beside its pixels, for writing the filtered frame back
// (a Y4M frame's own samples and frame parameters, say). Held with the frame in the window.
class frame_extra {
public:
    virtual ~frame_extra() = default;
};

class frame_reader {
public:
    virtual ~frame_reader() = default;

    // Known once the reader is open.
    virtual frame_size size() const = 0;

    // Reads the next frame into `pixels` (width x height, rows packed). `extra` is the frame's
    // slot for what the writer needs later: the reader may fill it, reuse what it holds, or leave
    // it empty. Returns false at the clean end of the input; throws input_error for a fault.
    virtual bool read(PIXEL_YC* pixels, std::unique_ptr<frame_extra>& extra) = 0;

    // Frames read so far.
    virtual std::int64_t frames_read() const = 0;

    // Throws where the input no longer holds what was read of it (a regular file that became
    // shorter: its mapped frames past the new end read as zeros). Called before filtered frames
    // are written, once the frames they came from have been used.
    virtual void check_input() {}

    // The rows a band of the frame must start on a multiple of (the height of a chroma sample's
    // rows in subsampled formats), so that bands convert on their own.
    virtual std::int32_t band_rows() const { return 1; }

    // Frames in the whole input when known before reading it all (a regular file), for progress.
    virtual std::optional<std::int64_t> frame_count() const { return std::nullopt; }

    // Formats whose frames convert band by band (a Y4M stream's samples) say so: read_samples then
    // reads the next frame as it stands into `extra` alone (false at the clean end), and
    // to_yc_rows converts rows y0..y1-1 of it (y0 a multiple of band_rows()) into `out` (at row
    // y0, rows `pitch` pixels apart), on any thread, so that a frame converts where it is filtered.
    virtual bool converts_by_rows() const { return false; }
    virtual bool read_samples(std::unique_ptr<frame_extra>&) { throw std::logic_error("no row conversion"); }
    virtual void to_yc_rows(const frame_extra&, std::int32_t, std::int32_t, PIXEL_YC*, std::ptrdiff_t) const
    {
        throw std::logic_error("no row conversion");
    }
};

class frame_writer {
public:
    virtual ~frame_writer() = default;

    // Writes one filtered frame: width x height pixels, rows `pitch` pixels apart, with the extra
    // the reader kept for the same frame.
    virtual void write(const PIXEL_YC* pixels, std::ptrdiff_t pitch, const frame_extra* extra) = 0;

    // The whole run succeeded: make the output appear. Without it nothing is left behind.
    virtual void commit() = 0;

    // The way back band by band, for readers that convert by rows: prepare shapes `out` for the
    // filtered frame of `samples` (what read_samples read); from_yc_rows brings rows y0..y1-1 of the
    // filtered pixels (`in` at row y0) into it, bands of one frame on any threads; write_prepared
    // writes it.
    virtual bool converts_by_rows() const { return false; }
    virtual void prepare(const frame_extra&, std::unique_ptr<frame_extra>&) const
    {
        throw std::logic_error("no row conversion");
    }
    virtual void from_yc_rows(const PIXEL_YC*, std::ptrdiff_t, const frame_extra&, frame_extra&, std::int32_t,
                              std::int32_t) const
    {
        throw std::logic_error("no row conversion");
    }
    virtual void write_prepared(const frame_extra&) { throw std::logic_error("no row conversion"); }
};

} // namespace kelvo::cli
