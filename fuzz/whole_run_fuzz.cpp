// Fuzzes a whole run of kelvo as a user starts it: a Y4M stream through kelvo's own entry point
// (the reader, the frame window, the host stand-in, a real module, the conversion both ways and
// the writer) into a file of a private folder, at a range 1..7, strength 0..31, SSE rounding mode,
// number of workers and band layout taken from the first three bytes; the rest is the stream. The input is also read on its
// own: a stream that reads cleanly must be filtered (exit 0) into one with the same header, the
// same number of frames and the same frame parameters; one that does not must fail with exit 1
// and leave no output, not even a temporary. The input is never changed.
//
// KELVO_FUZZ_MODULE: the module, by default the Kelvo_SSE of this configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "kelvo/cli/run.h"
#include "kelvo/streams/y4m/y4m.h"

namespace {

// Pixels per frame above which an input is skipped: larger frames take the same paths, slower.
constexpr std::int64_t max_pixels = 4096;

struct stream_outline {
    std::string header;
    std::vector<std::string> frame_parameters;
    bool clean = true; // read to its end without a fault
};

stream_outline outline(std::istream& in)
{
    stream_outline o;
    try {
        kelvo::streams::y4m::reader reader(in);
        o.header = reader.format().header();
        if (std::int64_t{reader.format().width} * reader.format().height > max_pixels)
            return {};
        kelvo::streams::y4m::frame f;
        while (reader.read(f))
            o.frame_parameters.push_back(f.parameters);
    } catch (const kelvo::streams::y4m::error&) {
        o.clean = false;
    }
    return o;
}

// kelvo's standard output and error for one call, dropped: a fuzzer's log is no place for them.
class silenced {
public:
    silenced() : out_(std::cout.rdbuf(&null_)), err_(std::cerr.rdbuf(&null_)) {}
    ~silenced()
    {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
        std::cout.clear();
        std::cerr.clear();
    }

private:
    struct null_buffer : std::streambuf {
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    } null_;
    std::streambuf* out_;
    std::streambuf* err_;
};

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& module_path()
{
    static const std::string path = [] {
        const char* given = std::getenv("KELVO_FUZZ_MODULE");
        return std::string(given && *given ? given : KELVO_FUZZ_DEFAULT_MODULE);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::string range = std::to_string(1 + data[0] % 7), strength = std::to_string(data[1] % 32);
    // The third byte: the rounding mode, 1..4 workers, and bands of the chosen height, whole frames
    // or bands of 2 or 4 rows (multiples of every chroma row height).
    const char* const rounding = (const char* const[]){"nearest", "down", "up", "zero"}[data[2] & 3];
    const std::string threads = std::to_string(1 + (data[2] >> 2 & 3));
    const std::vector<std::string> layout = (const std::vector<std::string>[]){
        {}, {"--whole-frames"}, {"--band-height", "2"}, {"--band-height", "4"}}[data[2] >> 4 & 3];
    const std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
    std::istringstream alone(stream);
    const stream_outline expected = outline(alone);
    if (expected.clean && expected.header.empty())
        return 0; // frames too large to be worth the time

    namespace fs = std::filesystem;
    const std::string& folder = kelvo::fuzz::private_folder();
    const std::string input = folder + "/in.y4m", output = folder + "/out.y4m";
    std::error_code ec;
    fs::remove(output, ec);
    kelvo::fuzz::write_file(input, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    int status;
    {
        const silenced quiet;
        std::vector<std::string> args = {"--plugin", module_path(), "--range", range, "--strength", strength,
                                         "--rounding", rounding, "--threads", threads, "--quiet", input, output};
        args.insert(args.begin(), layout.begin(), layout.end());
        status = kelvo::cli::kelvo_main(args);
    }

    if (file_bytes(input) != stream)
        __builtin_trap(); // the input was written to
    if (!expected.clean) {
        if (status != 1)
            __builtin_trap(); // a damaged stream passed for a good one, or a usage error for a good command line
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != "in.y4m")
                __builtin_trap(); // a failed run left a file behind
        return 0;
    }
    if (status != 0)
        __builtin_trap();
    std::ifstream written(output, std::ios::binary);
    const stream_outline got = outline(written);
    if (!got.clean || got.header != expected.header || got.frame_parameters != expected.frame_parameters)
        __builtin_trap();
    return 0;
}
