/*
 * Picks a plugin module by trial: the candidates in builds::all are loaded and initialised in turn
 * until one is accepted. refusal reports the outcome as text, where an empty string means
 * accepted. choose_build keeps the other answers in passed, which become the exception's message
 * if the list runs out.
 */
#include "tools/kelvo/build_choice.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "kelvo/build_list.h"
#include "tools/host_standin.h"
#include "tools/module_loader.h"

namespace kelvo::cli {

namespace {

#if defined(_WIN32)
constexpr const char* module_suffix = ".auf";
#else
constexpr const char* module_suffix = ".so";
#endif

// Empty when the module accepts this processor, otherwise why it cannot be used.
std::string refusal(const std::string& path)
{
    std::error_code ec;
    // With ec a failed lookup counts as not found instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec))
        return "not found";
    try {
        const host::plugin_module module(path);
        const FILTER_DLL* table = module.filter_table();
        if (table == nullptr)
            return "GetFilterTable returned no table";
        if (table->func_proc == nullptr)
            return "registers no func_proc";
        // A module without func_init has no way to refuse, so it counts as accepted.
        if (table->func_init == nullptr)
            return {};
        host::host_standin host(1, 1, 1, [](std::int32_t) -> const PIXEL_YC* { return nullptr; });
        if (!host.call_init(table->func_init))
            return "refuses this processor";
        // Reached only after func_init succeeded, so a module that refused never gets func_exit.
        if (table->func_exit != nullptr)
            host.call_exit(table->func_exit);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

build_choice choose_build(const std::string& directory)
{
    build_choice choice;
    for (const builds::build& b : builds::all) {
        const std::string build(b.name);
        // No separator is added, so directory must end in one: "/opt/" and a build named "x" give
        // "/opt/x.so".
        const std::string path = directory + build + module_suffix;
        const std::string why = refusal(path);
        if (why.empty()) {
            choice.path = path;
            return choice;
        }
        choice.passed.push_back(build + module_suffix + ": " + why);
    }
    std::string list;
    for (const std::string& p : choice.passed)
        list += (list.empty() ? "" : "; ") + p;
    throw std::runtime_error("no build beside kelvo in " + directory + " can be used (" + list + "); give --plugin");
}

} // namespace kelvo::cli
