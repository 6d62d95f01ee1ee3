#include "kelvo/system/system_files.h"

#include <cerrno>

namespace kelvo::cli::sys {
namespace {

constexpr std::size_t name_max = 255; // one file name, in bytes (Linux) or UTF-16 units (Windows)

#if defined(_WIN32)
constexpr const char* separators = "\\/";
#else
constexpr const char* separators = "/";
#endif

} // namespace

std::string folder_of(const std::string& path)
{
    const auto slash = path.find_last_of(separators);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string temporary_name(const std::string& target, int attempt, long pid)
{
    const auto slash = target.find_last_of(separators);
    const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target;
    const std::string suffix =
        ".kelvo-" + std::to_string(pid) + (attempt ? "-" + std::to_string(attempt) : "") + ".tmp";
    // UTF-8 has at least as many bytes as UTF-16 units, so a cut in bytes fits both limits.
    if (name.size() - base_at + suffix.size() > name_max) {
        std::size_t keep = base_at + name_max - suffix.size();
        while (keep > base_at && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep; // not inside a UTF-8 sequence
        name.resize(keep);
    }
    return name + suffix;
}

std::string temporary_failure(const output_plan& plan, const std::string& why)
{
    if (plan.replaces)
        return "cannot create a temporary in " + folder_of(plan.target) + " (for " + plan.target + "): " + why;
    return "cannot create " + plan.target + ": " + why;
}

temporary create_named_temporary(const output_plan& plan)
{
    temporary t;
    t.target = plan.target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(plan.target, attempt, process_id());
        set_pending(name); // before it exists, so that no signal can leave it behind
        t.fd = create_exclusive(name);
        if (t.fd >= 0) {
            t.name = std::move(name); // allocates nothing: a file that exists is never lost
            return t;
        }
        const int error = errno;
        clear_pending();
        errno = error;
        if (error != EEXIST)
            break;
    }
    return t;
}

} // namespace kelvo::cli::sys
