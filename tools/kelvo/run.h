// kelvo from command line to exit status.
#pragma once

#include <string>
#include <vector>

namespace kelvo::cli {

// `args` without the program name. Prints the result of --info and --help on standard output and
// one line on standard error for a failure. Returns 0 on success, 2 for a bad command line, 1 for
// any other failure.
int kelvo_main(const std::vector<std::string>& args);

} // namespace kelvo::cli
