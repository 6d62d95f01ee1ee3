/*
 * Settles which plug-in module file is loaded, either by trying the known builds in turn or by
 * resolving a name the user gave. The automatic route picks one folder, then trial-loads each
 * build from it in list order until one accepts the processor, keeping the reason for each one
 * passed over. Both routes append file names to the folders as plain text, so each folder must
 * already end in a separator. Only a path is handed back; the trial instance is gone by then.
 */
#include "kelvo/cli/build_choice.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "kelvo/build_list.h"
#include "kelvo/system/native_names.h"
#include "kelvo/system/system_io.h"
#include "standin/host_standin.h"
#include "standin/module_loader.h"

namespace kelvo::cli {

namespace {

const char* const module_suffix = system::module_suffix();

// Empty when the module accepts this processor, otherwise why it cannot be used.
std::string refusal(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(system::utf8_path(path), ec))
        return "not found";
    try {
        const standin::plugin_module module(path);
        const FILTER_DLL* table = module.filter_table();
        if (table == nullptr)
            return "GetFilterTable returned no table";
        if (table->func_proc == nullptr)
            return "registers no func_proc";
        if (table->func_init == nullptr)
            return {};
        // A token host: its frame callback has no pixels to give, since only func_init and
        // func_exit run here, not func_proc.
        standin::host_standin host(1, 1, 1, [](std::int32_t) -> const PIXEL_YC* { return nullptr; });
        if (!host.call_init(table->func_init))
            return "refuses this processor";
        // Pairs a successful func_init with its shutdown while the module is still loaded; a
        // refused start gets no func_exit.
        if (table->func_exit != nullptr)
            host.call_exit(table->func_exit);
        return {};
    } catch (const std::exception& e) {
        // A module that fails to load or start becomes one more reason, so choose_build can go on
        // to the next build.
        return e.what();
    }
}

} // namespace

std::vector<std::string> build_directories(const std::string& executable_directory)
{
    // KELVO_MODULES_FROM_BIN: the install's modules folder relative to its programs' folder.
    const std::filesystem::path installed =
        (system::utf8_path(executable_directory) / KELVO_MODULES_FROM_BIN).lexically_normal();
    const std::u8string installed_name = installed.u8string();
    std::string second(installed_name.begin(), installed_name.end());
    if (second.empty() || (second.back() != '/' && second.back() != '\\'))
        second += static_cast<char>(std::filesystem::path::preferred_separator);
    return {executable_directory, second};
}

build_choice choose_build(const std::vector<std::string>& directories)
{
    // The first folder that holds any build, so that builds of two installs are never mixed.
    std::error_code ec;
    // The list must not be empty. If no folder holds a build, the first one stays chosen and each
    // build is recorded as not found.
    std::string directory = directories.front();
    for (const std::string& d : directories) {
        bool any = false;
        for (const builds::build& b : builds::all)
            any =
                any || std::filesystem::is_regular_file(system::utf8_path(d + std::string(b.name) + module_suffix), ec);
        if (any) {
            directory = d;
            break;
        }
    }
    build_choice choice;
    for (const builds::build& b : builds::all) {
        const std::string build(b.name);
        const std::string path = directory + build + module_suffix;
        const std::string why = refusal(path);
        if (why.empty()) {
            choice.path = path;
            return choice;
        }
        choice.passed.push_back(build + module_suffix + ": " + why);
    }
    std::string list, places;
    for (const std::string& p : choice.passed)
        list += (list.empty() ? "" : "; ") + p;
    for (const std::string& d : directories)
        places += (places.empty() ? "" : " or ") + d;
    // A later folder is named alone, because it was picked for holding a build; otherwise all
    // folders are listed.
    throw std::runtime_error("no build beside kelvo in " + (directory == directories.front() ? places : directory) +
                             " can be used (" + list + "); give --plugin");
}

std::string plugin_path(const std::string& given, const std::vector<std::string>& directories)
{
    std::error_code ec;
    if (system::names_a_folder(given))
        return given;
    // A bare name is searched on the loader's path by dlopen and LoadLibrary: a file of that name
    // here is meant as written.
    if (std::filesystem::exists(system::utf8_path(given), ec))
        return system::this_folder() + given;
    const bool suffixed = std::string_view(given).ends_with(module_suffix);
    for (const std::string& d : directories) {
        // The suffixed name is tried first in each folder. A name that already ends in the suffix
        // skips that try, which would look for the suffix twice.
        for (const std::string& name : {given + module_suffix, given}) {
            if (suffixed && name != given)
                continue;
            if (std::filesystem::is_regular_file(system::utf8_path(d + name), ec))
                return d + name;
        }
    }
    std::string places;
    for (const std::string& d : directories)
        places += (places.empty() ? "" : " or ") + d;
    throw std::runtime_error("--plugin " + given + ": no such file here, and no build " + given + " beside kelvo (in " +
                             places + ")");
}

} // namespace kelvo::cli
