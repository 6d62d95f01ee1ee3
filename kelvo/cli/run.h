// kelvo from command line to exit status.
#pragma once

#include <string>
#include <vector>

#include "kelvo/system/system_files.h"

namespace kelvo::cli {

// `args` without the program name. Prints the result of --info and --help on standard output and
// one line on standard error for a failure. Returns 0 on success, 2 for a bad command line, 1 for
// any other failure.
int kelvo_main(const std::vector<std::string>& args);

// The program's main: puts the null device on any of descriptors 0-2 that the program was started
// without, then kelvo_main on the arguments after the program's name (UTF-8; on Windows from the
// Unicode command line), running out of memory even while they are copied answered as kelvo_main
// answers it.
int program_main(int argc, system::argument_char** argv);

} // namespace kelvo::cli
