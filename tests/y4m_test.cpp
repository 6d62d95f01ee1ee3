// Y4M streams and their conversion to the editor's pixels: headers good and bad, frames read from a
// stream that only goes forward, and a frame the filter leaves unchanged coming back byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/streams/y4m/y4m.h"
#include "kelvo/streams/y4m/yc_conversion.h"
#include "tests/colour_spaces.h"

namespace kelvo::streams::y4m {
namespace {

// A stream that hands out at most a few bytes at a time and cannot seek, as a pipe does.
class trickle_buf : public std::streambuf {
public:
    explicit trickle_buf(std::string data) : data_(std::move(data)) {}

protected:
    int_type underflow() override
    {
        if (pos_ >= data_.size())
            return traits_type::eof();
        const std::size_t n = std::min<std::size_t>(sizeof(chunk_), data_.size() - pos_);
        std::memcpy(chunk_, data_.data() + pos_, n);
        pos_ += n;
        setg(chunk_, chunk_, chunk_ + n);
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    char chunk_[7];
};

std::string message_of(const std::string& stream_bytes)
{
    std::istringstream in(stream_bytes);
    try {
        reader r(in);
        frame f;
        while (r.read(f)) {
        }
    } catch (const error& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- Headers ----------------------------------------------------------------------------------

struct good_header {
    std::string line;
    std::int32_t width, height;
    int depth;
    bool chroma, alpha;
    int shift_x, shift_y;
    bool full_range;
    std::size_t frame_bytes;
};

const good_header good_headers[] = {
    // As ffmpeg writes them.
    {"W6 H4 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED", 6, 4, 8, true, false, 1, 1, false, 36},
    {"W6 H4 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=FULL", 6, 4, 8, true, false, 1, 1, true, 36},
    {"W6 H4 F25:1 Ip A1:1 C422 XYSCSS=422 XCOLORRANGE=LIMITED", 6, 4, 8, true, false, 1, 0, false, 48},
    {"W6 H4 F25:1 Ip A1:1 C444 XYSCSS=444", 6, 4, 8, true, false, 0, 0, false, 72},
    {"W6 H4 F25:1 Ip A1:1 C444alpha XYSCSS=444", 6, 4, 8, true, true, 0, 0, false, 96},
    {"W6 H4 F25:1 Ip A1:1 C411 XYSCSS=411", 6, 4, 8, true, false, 2, 0, false, 40},
    {"W6 H4 F25:1 Ip A1:1 Cmono XCOLORRANGE=FULL", 6, 4, 8, false, false, 0, 0, true, 24},
    {"W6 H4 F25:1 Ip A1:1 Cmono16 XCOLORRANGE=FULL", 6, 4, 16, false, false, 0, 0, true, 48},
    {"W6 H4 F25:1 Ip A1:1 C420p10 XYSCSS=420P10", 6, 4, 10, true, false, 1, 1, false, 72},
    {"W6 H4 F25:1 Ip A1:1 C422p12 XYSCSS=422P12", 6, 4, 12, true, false, 1, 0, false, 96},
    {"W6 H4 F25:1 Ip A1:1 C444p16 XYSCSS=444P16", 6, 4, 16, true, false, 0, 0, false, 144},
    {"W6 H4 C420p9", 6, 4, 9, true, false, 1, 1, false, 72},
    {"W6 H4 C444p14", 6, 4, 14, true, false, 0, 0, false, 144},
    // The other 4:2:0 sitings, and none at all (4:2:0 by default).
    {"W4 H2 C420mpeg2", 4, 2, 8, true, false, 1, 1, false, 12},
    {"W4 H2 C420paldv", 4, 2, 8, true, false, 1, 1, false, 12},
    {"W4 H2 C420", 4, 2, 8, true, false, 1, 1, false, 12},
    {"W4 H2", 4, 2, 8, true, false, 1, 1, false, 12},
    // Odd sizes: chroma covers the last column and row by itself.
    {"W7 H5 C420jpeg", 7, 5, 8, true, false, 1, 1, false, 35 + 2 * 12},
    {"W1 H1 C420p16", 1, 1, 16, true, false, 1, 1, false, 6},
    {"W7 H1 C411", 7, 1, 8, true, false, 2, 0, false, 7 + 2 * 2},
    // Tags in any order, unknown tags kept, interlacing and aspect as given.
    {"H3 W5 It A0:0 F30000:1001 C422 XFOO=bar Zunknown", 5, 3, 8, true, false, 1, 0, false, 15 + 2 * 9},
    // The largest frame allowed.
    {"W8192 H4096 Cmono", 8192, 4096, 8, false, false, 0, 0, false, 8192u * 4096u},
};

TEST(Y4mHeader, GoodHeadersParseAndAreWrittenBackAsTheyStood)
{
    for (const auto& g : good_headers) {
        SCOPED_TRACE(g.line);
        const format f = parse_header("YUV4MPEG2 " + g.line);
        EXPECT_EQ(f.width, g.width);
        EXPECT_EQ(f.height, g.height);
        EXPECT_EQ(f.depth, g.depth);
        EXPECT_EQ(f.has_chroma, g.chroma);
        EXPECT_EQ(f.has_alpha, g.alpha);
        if (g.chroma) {
            EXPECT_EQ(f.chroma_shift_x, g.shift_x);
            EXPECT_EQ(f.chroma_shift_y, g.shift_y);
        }
        EXPECT_EQ(f.full_range, g.full_range);
        EXPECT_EQ(f.frame_bytes(), g.frame_bytes);
        EXPECT_EQ(f.header(), "YUV4MPEG2 " + g.line + "\n");
    }
}

TEST(Y4mHeader, RateAspectAndInterlacingAreRead)
{
    const format f = parse_header("YUV4MPEG2 W2 H2 F30000:1001 A128:117 Ib");
    EXPECT_EQ(f.frame_rate.num, 30000);
    EXPECT_EQ(f.frame_rate.den, 1001);
    EXPECT_EQ(f.aspect.num, 128);
    EXPECT_EQ(f.aspect.den, 117);
    EXPECT_EQ(f.interlacing, 'b');
    EXPECT_EQ(f.colour_space, "420jpeg");
    const format bare = parse_header("YUV4MPEG2 W2 H2");
    EXPECT_EQ(bare.frame_rate.den, 0);
    EXPECT_EQ(bare.interlacing, '?');
}

struct bad_stream {
    std::string bytes;
    std::string message;
};

const bad_stream bad_headers[] = {
    {"", "empty input: no Y4M header"},
    {"YUV4MPEG2 W4 H4", "Y4M header: truncated (the stream ends inside it)"},
    {"RIFF$\x01WAVEfmt ", "not a Y4M stream: it does not begin with 'YUV4MPEG2 '"},
    {"YUV4MPEG2W4 H4\n", "not a Y4M stream: it does not begin with 'YUV4MPEG2 '"},
    {"YUV4MPEG2 H4\n", "Y4M header: width (W) is missing"},
    {"YUV4MPEG2 W4\n", "Y4M header: height (H) is missing"},
    {"YUV4MPEG2\n", "Y4M header: width (W) is missing"},
    {"YUV4MPEG2 W4x H4\n", "Y4M header: bad width 'W4x'"},
    {"YUV4MPEG2 W-4 H4\n", "Y4M header: bad width 'W-4'"},
    {"YUV4MPEG2 W H4\n", "Y4M header: bad width 'W'"},
    {"YUV4MPEG2 W99999999999 H4\n", "Y4M header: bad width 'W99999999999'"},
    {"YUV4MPEG2 W0 H4\n", "Y4M header: width 0 is out of range (1 to 16384)"},
    {"YUV4MPEG2 W4 H16385\n", "Y4M header: height 16385 is out of range (1 to 16384)"},
    {"YUV4MPEG2 W16384 H16384\n", "Y4M header: frame size 16384x16384 is too large (at most 33554432 pixels)"},
    {"YUV4MPEG2 W4 H4 C420p11\n", "Y4M header: unsupported colour space 'C420p11'"},
    {"YUV4MPEG2 W4 H4 Cyuyv\n", "Y4M header: unsupported colour space 'Cyuyv'"},
    {"YUV4MPEG2 W4 H4 C411p10\n", "Y4M header: unsupported colour space 'C411p10'"},
    {"YUV4MPEG2 W4 H4 F25\n", "Y4M header: bad frame rate 'F25' (expected Fn:d, both above 0)"},
    {"YUV4MPEG2 W4 H4 F25:0\n", "Y4M header: bad frame rate 'F25:0' (expected Fn:d, both above 0)"},
    {"YUV4MPEG2 W4 H4 A1:x\n", "Y4M header: bad pixel aspect 'A1:x' (expected An:d)"},
    {"YUV4MPEG2 W4 H4 Iz\n", "Y4M header: bad interlacing 'Iz' (expected Ip, It, Ib, Im or I?)"},
    {"YUV4MPEG2 W4 H4 W8\n", "Y4M header: tag W is given twice"},
    {"YUV4MPEG2 W4 H4 X" + std::string(5000, 'a') + "\n", "Y4M header: longer than 4096 bytes"},
};

TEST(Y4mHeader, EachFaultIsNamed)
{
    for (const auto& b : bad_headers) {
        SCOPED_TRACE(b.bytes.substr(0, 40));
        EXPECT_EQ(message_of(b.bytes), b.message);
    }
}

// ---- Frames -----------------------------------------------------------------------------------

const std::string small_header = "YUV4MPEG2 W2 H2 C444\n"; // 12 bytes a frame
const std::string payload(12, 'p');

const bad_stream bad_frames[] = {
    {small_header + "FRAME\n" + payload + "FRAMX\n" + payload,
     "Y4M frame 1: frame header 'FRAMX' does not begin with 'FRAME'"},
    {small_header + "FRAMEX\n" + payload, "Y4M frame 0: frame header 'FRAMEX' is not 'FRAME'"},
    {small_header + "\n" + payload, "Y4M frame 0: frame header '' does not begin with 'FRAME'"},
    {small_header + "FRAME\n" + payload + "\x01\x02junk", "Y4M frame 1: frame header '?' does not begin with 'FRAME'"},
    {small_header + "FRAME\n" + payload.substr(0, 5), "Y4M frame 0: truncated: 5 of 12 bytes"},
    {small_header + "FRAME\n" + payload + "FRAME\n" + payload + "FRA", "Y4M frame 2: truncated frame header 'FRA'"},
    {small_header + "FRAME\n", "Y4M frame 0: truncated: 0 of 12 bytes"},
    {small_header + "FRAME " + std::string(5000, 'x'), "Y4M frame 0: frame header longer than 4096 bytes"},
};

TEST(Y4mFrames, EachFaultIsNamedWithItsFrame)
{
    for (const auto& b : bad_frames) {
        SCOPED_TRACE(b.message);
        EXPECT_EQ(message_of(b.bytes), b.message);
    }
}

TEST(Y4mFrames, AStreamThatOnlyGoesForwardIsReadAndWrittenBackUnchanged)
{
    std::string stream = "YUV4MPEG2 W3 H3 F24:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n";
    std::mt19937 rng(7);
    for (int n = 0; n < 5; ++n) {
        stream += n == 2 ? "FRAME Ixyz X=1\n" : "FRAME\n";
        for (int i = 0; i < 9 + 2 * 4; ++i)
            stream += static_cast<char>(rng());
    }
    trickle_buf pipe(stream);
    std::istream in(&pipe);
    reader r(in);
    std::ostringstream out;
    writer w(out, r.format());
    frame f;
    while (r.read(f))
        w.write(f);
    w.flush();
    EXPECT_EQ(r.frames_read(), 5);
    EXPECT_EQ(out.str(), stream);
}

TEST(Y4mFrames, WriteFaultsAreReported)
{
    const format fmt = parse_header("YUV4MPEG2 W2 H2 C444");
    std::ostream broken(nullptr);
    try {
        writer w(broken, fmt);
        FAIL() << "a stream that cannot be written was accepted";
    } catch (const error& e) {
        EXPECT_STREQ(e.what(), "Y4M output: write failed");
    }
    std::ostringstream out;
    writer w(out, fmt);
    frame wrong;
    wrong.resize(11);
    try {
        w.write(wrong);
        FAIL() << "a frame of the wrong size was written";
    } catch (const error& e) {
        EXPECT_STREQ(e.what(), "Y4M frame 0: 11 bytes to write where the format has 12");
    }
}

// ---- Conversion -------------------------------------------------------------------------------

// A frame of random samples over the depth's whole range; wide samples of 9 to 14 bits now and
// then carry bits above the depth, as damaged files do.
frame random_frame(const format& fmt, std::mt19937& rng)
{
    frame f;
    f.resize(fmt.frame_bytes());
    if (fmt.depth == 8) {
        for (std::size_t i = 0; i < f.size(); ++i)
            f.data()[i] = static_cast<unsigned char>(rng());
    } else {
        std::uniform_int_distribution<std::uint32_t> code(0, fmt.max_code());
        for (std::size_t i = 0; i < f.size() / 2; ++i)
            f.words()[i] = static_cast<std::uint16_t>(rng() % 16 == 0 ? rng() : code(rng));
    }
    return f;
}

std::vector<unsigned char> bytes_of(const frame& f) { return {f.data(), f.data() + f.size()}; }

// A stream buffer that lends every request of `lend_from` bytes or more, each from a copy of its
// own placed `offset` bytes into an allocation (so at an address of either parity), as kelvo's
// input lends from a mapped file.
class lending_stringbuf : public system::lending_buffer {
public:
    lending_stringbuf(const std::string& bytes, std::size_t lend_from, std::size_t offset)
        : bytes_(bytes), lend_from_(lend_from), offset_(offset)
    {
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }
    std::shared_ptr<const unsigned char> lend(std::size_t n) override
    {
        if (n < lend_from_ || static_cast<std::size_t>(in_avail()) < n)
            return {};
        auto block = std::shared_ptr<unsigned char[]>(new unsigned char[n + offset_ + 2]);
        sgetn(reinterpret_cast<char*>(block.get() + offset_), static_cast<std::streamsize>(n));
        ++lent;
        return {block, block.get() + offset_};
    }
    int lent = 0;

private:
    std::string bytes_;
    std::size_t lend_from_, offset_;
};

// Frames lent by the stream read as frames copied from it, in 8 and 16 bits, and wide samples at
// an odd address are copied into the frame's own storage rather than read as misaligned words; a
// frame the stream cannot lend (here the last, cut short) is read and its fault named as ever.
TEST(Y4mFrames, FramesLentByTheStreamReadAsFramesCopiedFromIt)
{
    std::mt19937 rng(11);
    for (const char* header : {"YUV4MPEG2 W6 H4 C420jpeg\n", "YUV4MPEG2 W5 H3 C444p16\n"}) {
        std::string stream = header;
        for (int n = 0; n < 4; ++n) {
            stream += "FRAME\n";
            for (std::size_t i = 0; i < parse_header(std::string(header, std::strlen(header) - 1)).frame_bytes(); ++i)
                stream += static_cast<char>(rng());
        }
        const std::string cut = stream.substr(0, stream.size() - 3);
        for (const std::size_t offset : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << header << "lent at offset " << offset);
            std::istringstream plain_in(cut);
            lending_stringbuf lender(cut, 1, offset);
            reader plain(plain_in), lending(lender);
            frame a, b;
            for (int n = 0; n < 3; ++n) {
                ASSERT_TRUE(plain.read(a));
                ASSERT_TRUE(lending.read(b));
                EXPECT_EQ(bytes_of(b), bytes_of(a)) << "frame " << n;
                const bool wide = lending.format().depth > 8;
                EXPECT_EQ(b.is_lent(), !(wide && offset == 1)) << "frame " << n;
                if (wide) {
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.words()) % 2, 0u);
                }
            }
            EXPECT_EQ(lender.lent, 3);
            EXPECT_THROW(lending.read(b), error);
            EXPECT_FALSE(b.is_lent()) << "frame storage reused after a lent frame";
        }
    }
}


using testing::every_colour_space;

// Runs check(fmt) for every colour space, each of `sizes` and both ranges, traced by its header.
template <std::size_t N, class Check>
void for_every_format(const char* const (&sizes)[N], Check check)
{
    for (const char* cs : every_colour_space) {
        for (const char* size : sizes) {
            for (const char* range : {"XCOLORRANGE=LIMITED", "XCOLORRANGE=FULL"}) {
                const std::string line = std::string("YUV4MPEG2 ") + size + " C" + cs + " " + range;
                SCOPED_TRACE(line);
                check(parse_header(line));
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
    }
}

TEST(YcConversion, AnUnchangedFrameComesBackByteForByteInEveryFormat)
{
    const char* const sizes[] = {"W1 H1", "W2 H2", "W7 H5", "W33 H17", "W6 H9", "W5 H2"};
    std::mt19937 rng(2024);
    for_every_format(sizes, [&rng](const format& fmt) {
        const yc_converter conv(fmt);
        const std::ptrdiff_t pitch = fmt.width + 3; // a padded destination, as the host's
        std::vector<PIXEL_YC> picture(static_cast<std::size_t>(pitch) * fmt.height);
        frame out; // reused, so what a frame leaves behind must not show in the next
        for (int n = 0; n < 3; ++n) {
            frame f = random_frame(fmt, rng);
            f.parameters = n == 1 ? " Ixyz" : "";
            const auto source = bytes_of(f);
            conv.to_yc(f, picture.data(), pitch);
            conv.from_yc(picture.data(), pitch, f, out);
            ASSERT_EQ(bytes_of(out), source);
            ASSERT_EQ(out.parameters, f.parameters);
            conv.from_yc(picture.data(), pitch, f, f); // in place
            ASSERT_EQ(bytes_of(f), source);
        }
    });
}

// Every code this build and processor run, portable first.
std::vector<yc_converter::code> codes_here()
{
    std::vector<yc_converter::code> codes;
    for (const auto c : {yc_converter::code::portable, yc_converter::code::sse2, yc_converter::code::avx2})
        if (yc_converter::available(c))
            codes.push_back(c);
    return codes;
}

const char* name_of(yc_converter::code c)
{
    switch (c) {
    case yc_converter::code::best: return "best";
    case yc_converter::code::portable: return "portable";
    case yc_converter::code::sse2: return "sse2";
    case yc_converter::code::avx2: return "avx2";
    }
    return "?";
}

// Cuts of 0..height into bands at random multiples of the chroma row height, the last band ending
// at the height: what the pipeline hands its workers.
std::vector<std::int32_t> random_bands(const format& fmt, std::mt19937& rng)
{
    const std::int32_t block = fmt.has_chroma ? 1 << fmt.chroma_shift_y : 1;
    std::vector<std::int32_t> cuts{0};
    while (cuts.back() < fmt.height) {
        const std::int32_t next = cuts.back() + block * static_cast<std::int32_t>(1 + rng() % 3);
        cuts.push_back(std::min(next, fmt.height));
    }
    return cuts;
}

// Bands converted one by one, each into its own buffer and back in reverse order, give the
// whole-frame results in every code: no band reads or writes rows outside its own, and chroma rows
// shared by two luma rows stay whole within a band.
TEST(YcConversion, BandsOfRowsEqualTheWholeFrameInEveryCode)
{
    const char* const sizes[] = {"W1 H1", "W7 H5", "W33 H17", "W6 H9", "W19 H70"};
    std::mt19937 rng(41);
    for_every_format(sizes, [&rng](const format& fmt) {
        const yc_converter conv(fmt);
        const std::size_t pixels = static_cast<std::size_t>(fmt.width) * fmt.height;
        frame f = random_frame(fmt, rng);
        f.parameters = " Xband";
        std::vector<PIXEL_YC> whole(pixels);
        conv.to_yc(f, whole.data(), fmt.width, yc_converter::code::portable);
        std::vector<PIXEL_YC> filtered = whole; // about a third of the values moved
        for (PIXEL_YC& p : filtered)
            for (std::int16_t* v : {&p.y, &p.cb, &p.cr})
                *v = static_cast<std::int16_t>(*v + static_cast<int>(rng() % 3) - 1);
        frame expected;
        conv.from_yc(filtered.data(), fmt.width, f, expected, yc_converter::code::portable);
        for (const auto c : codes_here()) {
            SCOPED_TRACE(name_of(c));
            const std::vector<std::int32_t> cuts = random_bands(fmt, rng);
            const std::ptrdiff_t pitch = fmt.width + 2;
            std::vector<std::vector<PIXEL_YC>> bands;
            for (std::size_t b = 0; b + 1 < cuts.size(); ++b) {
                bands.emplace_back(static_cast<std::size_t>(pitch) * (cuts[b + 1] - cuts[b]));
                conv.to_yc_rows(f, cuts[b], cuts[b + 1], bands.back().data(), pitch, c);
                for (std::int32_t row = cuts[b]; row < cuts[b + 1]; ++row)
                    for (std::int32_t x = 0; x < fmt.width; ++x) {
                        const PIXEL_YC& got = bands[b][static_cast<std::size_t>((row - cuts[b]) * pitch + x)];
                        const PIXEL_YC& want = whole[static_cast<std::size_t>(row) * fmt.width + x];
                        ASSERT_TRUE(got.y == want.y && got.cb == want.cb && got.cr == want.cr)
                            << "to_yc_rows " << cuts[b] << ".." << cuts[b + 1] << " at " << x << "," << row;
                    }
                for (std::int32_t row = cuts[b]; row < cuts[b + 1]; ++row)
                    std::copy_n(filtered.data() + static_cast<std::size_t>(row) * fmt.width, fmt.width,
                                bands[b].data() + (row - cuts[b]) * pitch);
            }
            frame out;
            conv.prepare_back(f, out);
            for (std::size_t b = bands.size(); b-- > 0;)
                conv.from_yc_rows(bands[b].data(), pitch, f, out, cuts[b], cuts[b + 1], c);
            ASSERT_EQ(bytes_of(out), bytes_of(expected));
            ASSERT_EQ(out.parameters, f.parameters);
        }
    });
}

TEST(YcConversion, RowRangesOutsideTheFrameOrAcrossAChromaRowAreRefused)
{
    const format fmt = parse_header("YUV4MPEG2 W4 H5 C420jpeg");
    const yc_converter conv(fmt);
    frame f;
    f.resize(fmt.frame_bytes());
    std::vector<PIXEL_YC> picture(20);
    frame out;
    conv.prepare_back(f, out);
    struct rows { std::int32_t y0, y1; bool back_ok; };
    const rows cases[] = {{0, 5, true}, {2, 5, true}, {4, 5, true}, {2, 4, true}, {3, 3, false},
                          {1, 4, false}, {0, 3, false}, {-1, 2, false}, {2, 6, false}, {4, 2, false}};
    for (const rows& r : cases) {
        SCOPED_TRACE(std::to_string(r.y0) + ".." + std::to_string(r.y1));
        const bool to_ok = r.y0 >= 0 && r.y0 <= r.y1 && r.y1 <= 5;
        if (to_ok)
            EXPECT_NO_THROW(conv.to_yc_rows(f, r.y0, r.y1, picture.data(), 4));
        else
            EXPECT_THROW(conv.to_yc_rows(f, r.y0, r.y1, picture.data(), 4), std::invalid_argument);
        if (r.back_ok)
            EXPECT_NO_THROW(conv.from_yc_rows(picture.data(), 4, f, out, r.y0, r.y1));
        else
            EXPECT_THROW(conv.from_yc_rows(picture.data(), 4, f, out, r.y0, r.y1), std::invalid_argument);
    }
    frame unshaped;
    EXPECT_THROW(conv.from_yc_rows(picture.data(), 4, f, unshaped, 0, 5), std::invalid_argument);
    frame short_frame;
    short_frame.resize(fmt.frame_bytes() - 1);
    EXPECT_THROW(conv.to_yc_rows(short_frame, 0, 5, picture.data(), 4), error);
    for (const auto c : {yc_converter::code::sse2, yc_converter::code::avx2}) {
        if (!yc_converter::available(c)) {
            EXPECT_THROW(conv.to_yc_rows(f, 0, 5, picture.data(), 4, c), std::invalid_argument) << name_of(c);
        }
    }
}

// One pixel of C444 studio or full range, to read the scale off.
PIXEL_YC value_of(const std::string& colour_space, bool full, std::uint32_t y, std::uint32_t cb, std::uint32_t cr)
{
    const format fmt = parse_header("YUV4MPEG2 W1 H1 C" + colour_space + (full ? " XCOLORRANGE=FULL" : ""));
    frame f;
    f.resize(fmt.frame_bytes());
    const std::uint32_t codes[] = {y, cb, cr};
    for (int i = 0; i < 3; ++i) {
        if (fmt.depth > 8)
            f.words()[i] = static_cast<std::uint16_t>(codes[i]);
        else
            f.data()[i] = static_cast<unsigned char>(codes[i]);
    }
    PIXEL_YC p{};
    yc_converter(fmt).to_yc(f, &p, 1);
    return p;
}

struct anchor {
    const char* colour_space;
    bool full;
    std::uint32_t y, cb, cr;
    PIXEL_YC expected;
};

const anchor anchors[] = {
    // Studio range: black..white to 0..4096, the chroma swing to -2048..2048, at every depth.
    {"444", false, 16, 16, 240, {0, -2048, 2048}},
    {"444", false, 235, 128, 128, {4096, 0, 0}},
    {"444p10", false, 64, 64, 960, {0, -2048, 2048}},
    {"444p10", false, 940, 512, 512, {4096, 0, 0}},
    {"444p12", false, 3760, 256, 3840, {4096, -2048, 2048}},
    {"444p16", false, 4096, 4096, 61440, {0, -2048, 2048}},
    {"444p16", false, 60160, 32768, 32768, {4096, 0, 0}},
    // Beyond black and white the scale goes on (footroom and headroom), rounded half up.
    {"444", false, 0, 0, 255, {-299, -2341, 2322}},
    {"444", false, 255, 127, 129, {4470, -18, 18}},
    // Full range: 0..2^D-1 to 0..4096, centre 2^(D-1) to 0.
    {"444", true, 0, 128, 128, {0, 0, 0}},
    {"444", true, 255, 0, 255, {4096, -2056, 2040}},
    {"444p16", true, 65535, 32768, 0, {4096, 0, -2048}},
    // A wide sample above its depth reads as the depth's maximum.
    {"444p10", false, 2000, 1023, 65535, {4484, 2336, 2336}},
};

TEST(YcConversion, CodesLandOnTheEditorsScale)
{
    for (const auto& a : anchors) {
        SCOPED_TRACE(std::string(a.colour_space) + (a.full ? " full " : " studio ") + std::to_string(a.y) +
                     "," + std::to_string(a.cb) + "," + std::to_string(a.cr));
        const PIXEL_YC p = value_of(a.colour_space, a.full, a.y, a.cb, a.cr);
        EXPECT_EQ(p.y, a.expected.y);
        EXPECT_EQ(p.cb, a.expected.cb);
        EXPECT_EQ(p.cr, a.expected.cr);
    }
}

// Every code of a depth through to_yc, then back into a frame holding other samples. Up to 12 bits
// the scaling alone brings every code back; wider, what comes back reads as the same value.
TEST(YcConversion, ScalingBackUndoesScalingExactlyUpToTwelveBits)
{
    for (const int depth : {8, 9, 10, 12, 14, 16}) {
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::to_string(depth) + (full ? " bits full range" : " bits studio range"));
            const std::string cs = depth == 8 ? "444" : "444p" + std::to_string(depth);
            const std::int32_t side = 1 << ((depth + 1) / 2);
            const format fmt = parse_header("YUV4MPEG2 W" + std::to_string(side) + " H" + std::to_string(side) +
                                            " C" + cs + (full ? " XCOLORRANGE=FULL" : ""));
            const std::uint32_t codes = fmt.max_code() + 1;
            frame f;
            f.resize(fmt.frame_bytes());
            const std::size_t plane = static_cast<std::size_t>(side) * side;
            auto set = [&](std::size_t i, std::uint32_t v) {
                if (depth > 8)
                    f.words()[i] = static_cast<std::uint16_t>(v);
                else
                    f.data()[i] = static_cast<unsigned char>(v);
            };
            auto get = [&](std::size_t i) -> std::uint32_t { return depth > 8 ? f.words()[i] : f.data()[i]; };
            for (std::size_t i = 0; i < plane; ++i)
                for (std::size_t p = 0; p < 3; ++p)
                    set(p * plane + i, static_cast<std::uint32_t>(i % codes));
            const yc_converter conv(fmt);
            std::vector<PIXEL_YC> picture(plane);
            conv.to_yc(f, picture.data(), side);
            // Codes c and max - c differ in value up to 12 bits (max is odd), so no source sample is kept.
            for (std::size_t i = 0; i < 3 * plane; ++i)
                set(i, fmt.max_code() - get(i));
            conv.from_yc(picture.data(), side, f, f);
            std::vector<PIXEL_YC> again(plane);
            conv.to_yc(f, again.data(), side);
            for (std::size_t i = 0; i < plane; ++i) {
                ASSERT_EQ(again[i].y, picture[i].y) << "code " << i % codes;
                ASSERT_EQ(again[i].cb, picture[i].cb) << "code " << i % codes;
                ASSERT_EQ(again[i].cr, picture[i].cr) << "code " << i % codes;
                if (depth <= 12) {
                    for (std::size_t p = 0; p < 3; ++p)
                        ASSERT_EQ(get(p * plane + i), i % codes) << "plane " << p;
                }
            }
        }
    }
}

struct back_case {
    std::int16_t value;
    std::uint32_t code;
};

TEST(YcConversion, FilteredValuesRoundHalfUpAndClampToTheDepth)
{
    const back_case cases[] = {
        {0, 16}, {4096, 235}, {2048, 126}, {-32768, 0}, {32767, 255}, {-299, 0}, {18, 17}, {9, 16}, {10, 17},
    };
    const format fmt = parse_header("YUV4MPEG2 W1 H1 Cmono");
    const yc_converter conv(fmt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        frame f;
        f.resize(1);
        f.data()[0] = c.code == 128 ? 129 : 128; // a source that is not the expected code
        const PIXEL_YC p{c.value, 0, 0};
        conv.from_yc(&p, 1, f, f);
        EXPECT_EQ(f.data()[0], c.code);
    }
}

// 3 x 3 pixels of 4:2:0: chroma (0,0) covers four pixels, (1,0) and (0,1) two, (1,1) one.
TEST(YcConversion, SubsampledChromaIsTheRoundedMeanOfThePixelsItCovers)
{
    const format fmt = parse_header("YUV4MPEG2 W3 H3 C420jpeg");
    const yc_converter conv(fmt);
    frame f;
    f.resize(fmt.frame_bytes());
    std::memset(f.data(), 128, f.size());
    std::vector<PIXEL_YC> picture(9);
    conv.to_yc(f, picture.data(), 3);
    // Values whose means are the values of codes 40, 60, 80 and 100.
    auto value = [](std::uint32_t code) { return value_of("444", false, 128, code, code).cb; };
    const std::int16_t m40 = value(40), m60 = value(60), m80 = value(80), m100 = value(100);
    const std::int16_t cb[9] = {static_cast<std::int16_t>(m40 - 3), static_cast<std::int16_t>(m40 + 3), static_cast<std::int16_t>(m60 - 5),
                                static_cast<std::int16_t>(m40 - 1), static_cast<std::int16_t>(m40 + 1), static_cast<std::int16_t>(m60 + 5),
                                static_cast<std::int16_t>(m80 + 2), static_cast<std::int16_t>(m80 - 2), m100};
    for (int i = 0; i < 9; ++i)
        picture[i].cb = picture[i].cr = cb[i];
    conv.from_yc(picture.data(), 3, f, f);
    const unsigned char* cb_plane = f.data() + 9;
    const unsigned char* cr_plane = cb_plane + 4;
    const unsigned char expected[4] = {40, 60, 80, 100};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cb_plane[i], expected[i]) << "cb " << i;
        EXPECT_EQ(cr_plane[i], expected[i]) << "cr " << i;
    }
    // Luma was not changed: every luma sample is still 128.
    EXPECT_EQ(std::count(f.data(), f.data() + 9, 128), 9);
}

// At 12 bits full range one value is about one code, so the mean's rounding shows: half up.
TEST(YcConversion, ChromaMeansRoundHalfUp)
{
    const format fmt = parse_header("YUV4MPEG2 W2 H1 C422p12 XCOLORRANGE=FULL");
    const yc_converter conv(fmt);
    for (const std::uint32_t code : {1000u, 2047u, 2048u, 3000u}) {
        SCOPED_TRACE(code);
        const std::int16_t v = value_of("444p12", true, 0, code, code).cb;
        frame f;
        f.resize(fmt.frame_bytes());
        std::fill(f.words(), f.words() + 4, 0);
        const PIXEL_YC picture[2] = {{0, static_cast<std::int16_t>(v - 1), v},
                                     {0, v, static_cast<std::int16_t>(v + 1)}};
        conv.from_yc(picture, 2, f, f);
        EXPECT_EQ(f.words()[2], code);                          // mean v - 1/2 rounds up to v
        EXPECT_EQ(f.words()[3], code + 1);                      // mean v + 1/2 rounds up to v + 1
    }
}

TEST(YcConversion, InSixteenBitsOnlyTheSamplesTheFilterChangedMove)
{
    const format fmt = parse_header("YUV4MPEG2 W4 H2 C444p16");
    const yc_converter conv(fmt);
    std::mt19937 rng(5);
    frame f = random_frame(fmt, rng);
    const auto source = bytes_of(f);
    std::vector<PIXEL_YC> picture(8);
    conv.to_yc(f, picture.data(), 4);
    picture[5].y = static_cast<std::int16_t>(picture[5].y + 1);
    conv.from_yc(picture.data(), 4, f, f);
    const std::uint16_t old_code = reinterpret_cast<const std::uint16_t*>(source.data())[5];
    const std::uint16_t new_code = f.words()[5];
    // One step of the editor's scale is 56064 / 4096 (about 13.7) studio-range codes.
    EXPECT_GT(new_code, old_code);
    EXPECT_LE(new_code - old_code, 14 + 7);
    auto changed = bytes_of(f);
    changed[10] = source[10];
    changed[11] = source[11];
    EXPECT_EQ(changed, source);
}

// A frame of one sample value everywhere, the extremes a stream can carry.
frame uniform_frame(const format& fmt, std::uint32_t code)
{
    frame f;
    f.resize(fmt.frame_bytes());
    if (fmt.depth > 8)
        std::fill(f.words(), f.words() + f.size() / 2, static_cast<std::uint16_t>(code));
    else
        std::fill(f.data(), f.data() + f.size(), static_cast<unsigned char>(code));
    return f;
}

// What a filter hands back: values left as read, moved by a step or two, and anything at all (the
// vector arithmetic is held in 32 bits only while values stay near the scale).
void disturb(std::vector<PIXEL_YC>& picture, std::mt19937& rng)
{
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (PIXEL_YC& p : picture) {
        for (std::int16_t* v : {&p.y, &p.cb, &p.cr}) {
            const std::uint32_t r = rng() % 8;
            if (r == 6)
                *v = static_cast<std::int16_t>(any(rng));
            else if (r == 7)
                *v = static_cast<std::int16_t>(rng() % 2 ? 32767 : -32768);
            else if (r >= 3)
                *v = static_cast<std::int16_t>(*v + static_cast<int>(r) - 4); // -1 .. +1
            else if (r == 2)
                *v = static_cast<std::int16_t>(*v + (rng() % 2 ? 2 : -2));
        }
    }
}

// Each vector code against the portable code, both ways, on random frames, frames of one extreme
// code and what a filter makes of them; every format, widths around one, two and three vector
// steps and odd heights, wide samples above their depth.
TEST(YcConversion, VectorCodeEqualsThePortableCodeBothWays)
{
    const auto codes = codes_here();
    if (codes.size() == 1)
        GTEST_SKIP() << "no vector code for this processor";
    const char* const sizes[] = {"W1 H1", "W3 H3", "W8 H2", "W9 H5", "W15 H1", "W16 H3", "W17 H5", "W31 H2",
                                 "W32 H2", "W33 H9", "W49 H4", "W301 H7"};
    std::mt19937 rng(77);
    for_every_format(sizes, [&rng, &codes](const format& fmt) {
        const yc_converter conv(fmt);
        const std::ptrdiff_t pitch = fmt.width + 5;
        const std::size_t size = static_cast<std::size_t>(pitch) * fmt.height;
        const frame frames[] = {random_frame(fmt, rng), random_frame(fmt, rng), uniform_frame(fmt, 0),
                                uniform_frame(fmt, fmt.max_code()), uniform_frame(fmt, fmt.depth > 8 ? 65535 : 255)};
        for (const frame& f : frames) {
            std::vector<PIXEL_YC> expected(size, PIXEL_YC{7, 7, 7});
            conv.to_yc(f, expected.data(), pitch, yc_converter::code::portable);
            std::vector<PIXEL_YC> filtered = expected;
            disturb(filtered, rng);
            frame expected_back;
            conv.from_yc(filtered.data(), pitch, f, expected_back, yc_converter::code::portable);
            for (const auto c : codes) {
                SCOPED_TRACE(name_of(c));
                std::vector<PIXEL_YC> picture(size, PIXEL_YC{7, 7, 7}); // the padding must stay as it is
                conv.to_yc(f, picture.data(), pitch, c);
                ASSERT_EQ(0, std::memcmp(picture.data(), expected.data(), size * sizeof(PIXEL_YC)));
                frame back;
                conv.from_yc(filtered.data(), pitch, f, back, c);
                ASSERT_EQ(bytes_of(back), bytes_of(expected_back));
                frame in_place = f;
                conv.from_yc(filtered.data(), pitch, in_place, in_place, c);
                ASSERT_EQ(bytes_of(in_place), bytes_of(expected_back));
            }
        }
    });
}

// A frame of 256 x (count / 256) pixels of 4:4:4 holding every code a sample can hold (above its
// depth too) in each plane, cb in falling order.
frame every_code_frame(const format& fmt)
{
    const std::size_t plane = fmt.depth > 8 ? 65536 : 256;
    frame f;
    f.resize(fmt.frame_bytes());
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t p = 0; p < 3; ++p) {
            if (fmt.depth > 8)
                f.words()[p * plane + i] = static_cast<std::uint16_t>(p == 1 ? 65535 - i : i);
            else
                f.data()[p * plane + i] = static_cast<unsigned char>(p == 1 ? 255 - i : i);
        }
    }
    return f;
}

// Calls check(conv, f, values) for 4:4:4 of every code at every depth and range: its converter,
// every_code_frame and the portable code's values of it, rows 256 pixels apart.
template <class Check>
void for_every_code_format(Check check)
{
    for (const int depth : {8, 9, 10, 12, 14, 16}) {
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::to_string(depth) + (full ? " bits full range" : " bits studio range"));
            const std::string cs = depth == 8 ? "444" : "444p" + std::to_string(depth);
            const std::int32_t count = depth > 8 ? 65536 : 256;
            const format fmt = parse_header("YUV4MPEG2 W256 H" + std::to_string(count / 256) + " C" + cs +
                                            (full ? " XCOLORRANGE=FULL" : ""));
            const frame f = every_code_frame(fmt);
            const yc_converter conv(fmt);
            std::vector<PIXEL_YC> values(static_cast<std::size_t>(count));
            conv.to_yc(f, values.data(), 256, yc_converter::code::portable);
            check(conv, f, values);
        }
    }
}

// The vector code computes the forward step rather than looking it up: every code a sample can
// hold (above its depth too), at every depth and range, against the table.
TEST(YcConversion, VectorCodeReadsEveryCodeAsTheTableDoes)
{
    const auto codes = codes_here();
    if (codes.size() == 1)
        GTEST_SKIP() << "no vector code for this processor";
    for_every_code_format([&codes](const yc_converter& conv, const frame& f, const std::vector<PIXEL_YC>& expected) {
        for (const auto c : codes) {
            SCOPED_TRACE(name_of(c));
            std::vector<PIXEL_YC> picture(expected.size());
            conv.to_yc(f, picture.data(), 256, c);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(picture[i].y, expected[i].y) << "code " << i;
                ASSERT_EQ(picture[i].cb, expected[i].cb) << "code " << 65535 - i;
                ASSERT_EQ(picture[i].cr, expected[i].cr) << "code " << i;
            }
        }
    });
}

// Back from values at, next to and far from each code's own value, for every code: whether a
// sample keeps its source code is decided as the portable code decides it, also where a wide
// code lies above its depth.
TEST(YcConversion, VectorCodeBringsEveryCodeBackAsThePortableCode)
{
    const auto codes = codes_here();
    if (codes.size() == 1)
        GTEST_SKIP() << "no vector code for this processor";
    for_every_code_format([&codes](const yc_converter& conv, const frame& f, const std::vector<PIXEL_YC>& values) {
        for (const int moved : {0, 1, -1, 40000}) {
            SCOPED_TRACE("values moved by " + std::to_string(moved));
            std::vector<PIXEL_YC> filtered = values;
            for (PIXEL_YC& p : filtered)
                for (std::int16_t* v : {&p.y, &p.cb, &p.cr})
                    *v = static_cast<std::int16_t>(moved == 40000 ? (*v > 0 ? -32768 : 32767) : *v + moved);
            frame expected;
            conv.from_yc(filtered.data(), 256, f, expected, yc_converter::code::portable);
            for (const auto c : codes) {
                SCOPED_TRACE(name_of(c));
                frame back;
                conv.from_yc(filtered.data(), 256, f, back, c);
                ASSERT_EQ(bytes_of(back), bytes_of(expected));
            }
        }
    });
}

} // namespace
} // namespace kelvo::streams::y4m
