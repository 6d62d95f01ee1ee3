// kelvo: runs a filter plug-in module over a clip, as the editor would call it.
#include "tools/kelvo/run.h"

#if defined(_WIN32)
#include "tools/native_names.h"

// Windows passes the command line as Unicode here (linked with -municode); inside kelvo every
// name is UTF-8, so any file name works whatever the user's code page.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(kelvo::narrow(argv[i]));
    return kelvo::cli::kelvo_main(args);
}
#else
int main(int argc, char** argv)
{
    return kelvo::cli::kelvo_main(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
