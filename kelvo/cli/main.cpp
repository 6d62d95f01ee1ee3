// kelvo: runs a filter plug-in module over a clip, as the editor would call it.
#include "kelvo/cli/run.h"

#if defined(_WIN32)
// Windows passes the command line as Unicode here (linked with -municode); inside kelvo every
// name is UTF-8, so any file name works whatever the user's code page.
int wmain(int argc, wchar_t** argv)
{
    return kelvo::cli::program_main(argc, argv);
}
#else
int main(int argc, char** argv)
{
    return kelvo::cli::program_main(argc, argv);
}
#endif
