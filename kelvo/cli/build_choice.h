// Which of the builds shipped beside kelvo it loads when no --plugin is given.
#pragma once

#include <string>
#include <vector>

namespace kelvo::cli {

struct build_choice {
    std::string path;                 // the module chosen
    std::vector<std::string> passed;  // each faster build not taken, with the reason
};

// Where kelvo looks for its builds, each with a trailing separator: beside itself (a build tree,
// an unpacked folder), then the modules' folder of an install (../lib/kelvo from its bin folder).
std::vector<std::string> build_directories(const std::string& executable_directory);

// The fastest build (of builds/build_list.txt, in its order) in the first of `directories` that
// has any, whose func_init accepts this processor. Each candidate is loaded, initialised and, when it accepts, shut down again with
// func_exit and unloaded, so the caller starts the chosen one afresh as an editor would. Throws
// std::runtime_error listing every build and why it was not taken when none can be used.
build_choice choose_build(const std::vector<std::string>& directories);

// The file --plugin names: a path as written (a bare name of a file in the current folder made
// explicit, since the loader would search its library path for it), else a build of that name in
// `directories` (with or without the module suffix). Throws std::runtime_error saying where it
// looked when neither is found.
std::string plugin_path(const std::string& given, const std::vector<std::string>& directories);

} // namespace kelvo::cli
