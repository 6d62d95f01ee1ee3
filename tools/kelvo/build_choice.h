// Which of the builds shipped beside kelvo it loads when no --plugin is given.
#pragma once

#include <string>
#include <vector>

namespace kelvo::cli {

struct build_choice {
    std::string path;                 // the module chosen
    std::vector<std::string> passed;  // each faster build not taken, with the reason
};

// The fastest build in `directory` (of builds/build_list.txt, in its order) whose func_init accepts this processor. Each candidate is
// loaded, initialised and, when it accepts, shut down again with func_exit and unloaded, so the
// caller starts the chosen one afresh as an editor would. Throws std::runtime_error listing every
// build and why it was not taken when none can be used.
build_choice choose_build(const std::string& directory);

} // namespace kelvo::cli
