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
#include "tools/y4m/y4m.h"

namespace kelvo::y4m {

// code = offset + value * span / 4096 for one kind of sample.
struct channel_scale {
    std::int32_t offset;
    std::int32_t span;
};

channel_scale luma_scale(const format& fmt);
channel_scale chroma_scale(const format& fmt);

class yc_converter {
public:
    explicit yc_converter(const format& fmt);

    // The frame as w x h pixels, rows `pitch` pixels apart.
    void to_yc(const frame& in, PIXEL_YC* out, std::ptrdiff_t pitch) const;

    // How from_yc computes: the fastest code this processor runs, or the portable code the vector
    // code must equal (for tests).
    enum class back_code { best, portable };

    // Brings the w x h pixels (rows `pitch` pixels apart) back into `out`, given the source frame
    // to_yc read them from: samples the filter did not change stay as in the source, and the
    // source's frame parameters and alpha plane are carried over. `out` may be `source`.
    void from_yc(const PIXEL_YC* in, std::ptrdiff_t pitch, const frame& source, frame& out,
                 back_code code = back_code::best) const;

    // True where from_yc has vector code for this processor (AVX2; x86-64 and i386 Linux).
    static bool vector_back_available();

    const format& stream_format() const { return fmt_; }

private:
    format fmt_;
    channel_scale luma_, chroma_;
    std::vector<std::int16_t> luma_table_;   // code -> value for every code a sample can hold
    std::vector<std::int16_t> chroma_table_;
};

} // namespace kelvo::y4m
