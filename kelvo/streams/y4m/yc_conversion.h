// Y4M samples to and from the editor's pixels (PIXEL_YC: signed 16-bit y, cb, cr).
//
// The editor's scale: luma black..white is 0..4096 and chroma -0.5..+0.5 is -2048..2048. A stream
// is studio range unless its header says XCOLORRANGE=FULL:
//
//   studio range, depth D, k = 2^(D-8):  black 16k, white 235k; chroma 128k +- 112k
//   full range,   depth D:               black 0, white 2^D - 1; chroma 2^(D-1) +- (2^D - 1)/2
//
// Forward, per sample:  value = round_half_up((code - offset) * 4096 / span)
//   (luma: offset black, span white - black; chroma: offset centre, span the whole swing)
//   chroma is repeated to every pixel it covers (4:2:0, 4:2:2, 4:1:1), mono gets cb = cr = 0.
// Back, per sample:     code = clamp(round_half_up(value * span / 4096) + offset, 0, 2^D - 1)
//   subsampled chroma is the rounded mean of the filtered values of the pixels it covers (fewer at
//   odd right and bottom edges); a sample whose (mean) value equals the forward value of the
//   source sample keeps the source sample.
//
// Up to 12 bits the span is below 4096, so the forward step is one-to-one and the back step undoes
// it exactly. From 14 bits on the editor's scale is coarser than the samples; there the source
// sample is what keeps a value the filter did not change exact. Either way a frame the filter
// leaves unchanged comes back byte for byte, whatever its size; codes above 2^D - 1 in a wide sample
// are read as 2^D - 1 and come back as they were when unchanged. The alpha plane of C444alpha is
// carried through untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host_records.h"
#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/system/processor.h"

namespace kelvo::streams::y4m {

// code = offset + value * span / 4096 for one kind of sample.
struct channel_scale {
    std::int32_t offset;
    std::int32_t span;
};

// For byte samples, the forward step in integers: value = (2 code low + code high + add) >> 12 for
// every code 0..255 where `exact`, a multiply-add of the pair (2 code, code) in the vector code.
struct byte_line {
    bool exact;
    std::int16_t low, high;
    std::int32_t add;
};

channel_scale luma_scale(const format& fmt);
channel_scale chroma_scale(const format& fmt);

class yc_converter {
public:
    explicit yc_converter(const format& fmt);

    // Which code converts: the fastest this processor runs (best), or one forced, for tests and
    // benchmarks; the portable code is the one every vector path must equal.
    enum class code { best, portable, sse2, avx2 };

    // True where the processor (by default this one) runs the code (best and portable always).
    static bool available(code c, const system::processor& cpu = system::this_processor());

    // Rows y0..y1-1 of the frame as w x (y1 - y0) pixels, rows `pitch` pixels apart; `out` points at
    // row y0's first pixel. Any 0 <= y0 <= y1 <= height.
    void to_yc_rows(const frame& in, std::int32_t y0, std::int32_t y1, PIXEL_YC* out, std::ptrdiff_t pitch,
                    code c = code::best) const;

    // Shapes `out` for from_yc_rows from the source frame to_yc read: its size, frame parameters and
    // alpha plane. Nothing to do where `out` is `source`.
    void prepare_back(const frame& source, frame& out) const;

    // Brings rows y0..y1-1 (`in` at row y0's first pixel, rows `pitch` pixels apart) back into
    // `out`, shaped by prepare_back, given the source frame to_yc read them from: samples the filter
    // did not change stay as in the source. y0 and y1 are multiples of the chroma row height
    // (2^chroma_shift_y), or y1 is the height; the chroma rows covering those rows are written and
    // no others, so bands of one frame can come back on separate threads. `out` may be `source`.
    void from_yc_rows(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out, std::int32_t y0,
                      std::int32_t y1, code c = code::best) const;

    // The whole frame: to_yc_rows and prepare_back plus from_yc_rows over every row.
    void to_yc(const frame& in, PIXEL_YC* out, std::ptrdiff_t pitch, code c = code::best) const;
    void from_yc(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out,
                 code c = code::best) const;

    const format& stream_format() const { return fmt_; }

private:
    format fmt_;
    channel_scale luma_, chroma_;
    std::vector<std::int16_t> luma_table_;   // code -> value for every code a sample can hold
    std::vector<std::int16_t> chroma_table_;
    byte_line luma_bytes_, chroma_bytes_; // exact for byte samples
};

} // namespace kelvo::streams::y4m
