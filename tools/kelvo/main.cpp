// kelvo: runs a filter plug-in module over a clip, as the editor would call it.
#include "tools/kelvo/run.h"

int main(int argc, char** argv)
{
    return kelvo::cli::kelvo_main(std::vector<std::string>(argv + 1, argv + argc));
}
