/*
 * Prints a module's registration table as text, and takes from it the two track values a run uses.
 * Both paths only read the table. The listing shows null pointers as "(none)", so it also works on
 * a table that choose_tracks refuses.
 */
#include "kelvo/cli/registration.h"

#include <cstdio>
#include <stdexcept>

#include "kelvo/system/code_page.h"

namespace kelvo::cli {
namespace {

std::string text_or_none(const char* s)
{
    return s == nullptr ? "(none)" : system::cp932_to_utf8(s);
}

// Tests only the array pointer, so `i` must lie within the count the table gives.
std::string number_or_none(const std::int32_t* values, std::int32_t i)
{
    return values == nullptr ? "(none)" : std::to_string(values[i]);
}

// Must hold before chosen() runs, which indexes these three arrays unchecked. Captions may be
// missing.
bool has_tracks(const FILTER_DLL& t, std::int32_t count)
{
    return t.track_n >= count && t.track_default != nullptr && t.track_s != nullptr && t.track_e != nullptr;
}

std::int32_t chosen(const FILTER_DLL& t, int track, const std::optional<std::int32_t>& requested, const char* option)
{
    const std::int32_t low = t.track_s[track], high = t.track_e[track];
    // The module's default is returned as registered, not compared with the limits.
    if (!requested)
        return t.track_default[track];
    // Both limits are allowed values: with 0 to 31, 31 passes and 40 throws.
    if (*requested < low || *requested > high)
        throw track_value_refused(option, {low, high}, std::to_string(*requested));
    return *requested;
}

} // namespace

void print_registration(std::ostream& out, const FILTER_DLL& t, const std::string& path)
{
    char flag[16];
    std::snprintf(flag, sizeof flag, "0x%08X", static_cast<unsigned>(t.flag));
    out << "module: " << path << "\n"
        << "name: " << text_or_none(t.name) << "\n"
        << "information: " << text_or_none(t.information) << "\n"
        << "flag: " << flag << "\n"
        << "tracks: " << t.track_n << "\n";
    // A missing caption array and a null caption in it both print "(none)".
    for (std::int32_t i = 0; i < t.track_n; ++i)
        out << "track " << i << ": " << (t.track_name ? text_or_none(t.track_name[i]) : "(none)")
            << ", default " << number_or_none(t.track_default, i) << ", limits "
            << number_or_none(t.track_s, i) << ".." << number_or_none(t.track_e, i) << "\n";
    out << "check boxes: " << t.check_n << "\n";
    for (std::int32_t i = 0; i < t.check_n; ++i)
        out << "check " << i << ": " << (t.check_name ? text_or_none(t.check_name[i]) : "(none)")
            << ", default " << number_or_none(t.check_default, i) << "\n";
}

track_values choose_tracks(const FILTER_DLL& t, const options& opts)
{
    if (!has_tracks(t, 2))
        throw std::runtime_error("the module registers " + std::to_string(t.track_n) +
                                 " tracks with limits; kelvo drives two, strength and range");
    // Braces evaluate left to right, so if both values are out of range, --strength is the one
    // reported.
    return {chosen(t, 0, opts.strength, "--strength"), chosen(t, 1, opts.range, "--range")};
}

} // namespace kelvo::cli
