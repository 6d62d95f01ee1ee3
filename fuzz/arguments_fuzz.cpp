// Fuzzes kelvo's command-line parser: the input is the argument list, split at zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size && args.size() <= 64; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    try {
        const kelvo::cli::options opts = kelvo::cli::parse_arguments(args);
        if (opts.size)
            kelvo::cli::destination_pitch(opts, *opts.size);
    } catch (const kelvo::streams::usage_error&) {
        // A bad command line, named to the user.
    }
    return 0;
}
