#include "kelvo/system/system_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo::system {
namespace {

constexpr std::size_t name_max = 255; // one file name, in bytes (Linux) or UTF-16 units (Windows)

#if defined(_WIN32)
constexpr const char* separators = "\\/";
#else
constexpr const char* separators = "/";
#endif

// The note an interruption says (set_interruption_note), and the one it says once OUTPUT is
// complete; each one published stays allocated to the end, since a handler on another thread may
// be reading it.
std::atomic<const char*> interruption_note{nullptr};
std::atomic<const char*> committed_note{nullptr};

// What an interruption by `sig` is called, nothing for the signals that end the run in silence.
const char* interruption_name(int sig) noexcept
{
    switch (sig) {
    case SIGINT:
        return "interrupted";
    case SIGTERM:
        return "ended by SIGTERM";
#if defined(SIGHUP)
    case SIGHUP:
        return "ended by SIGHUP";
#endif
#if defined(SIGBREAK)
    case SIGBREAK:
        return "interrupted (Ctrl+Break)";
#endif
    default:
        return nullptr;
    }
}

} // namespace

void set_interruption_note(const std::string& note, const std::string& committed)
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<char[]>> published;
    const auto copy_of = [](const std::string& text) {
        auto copy = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        return copy;
    };
    auto now = copy_of(note), later = copy_of(committed);
    const std::lock_guard<std::mutex> held(lock);
    published.reserve(published.size() + 2);
    interruption_note.store(now.get());
    committed_note.store(later.get());
    published.push_back(std::move(now));
    published.push_back(std::move(later));
}

void note_committed() noexcept
{
    interruption_note.store(committed_note.load());
}

std::size_t interruption_line(int sig, bool new_line, char* to, std::size_t room) noexcept
{
    const char* name = interruption_name(sig);
    if (name == nullptr || room == 0)
        return 0;
    std::size_t n = 0;
    const auto put = [&](const char* text) {
        for (; *text != '\0' && n + 1 < room; ++text)
            to[n++] = *text;
    };
    put(new_line ? "\nkelvo: " : "kelvo: ");
    put(name);
    if (const char* note = interruption_note.load()) {
        put("; ");
        put(note);
    }
    to[n++] = '\n'; // room for it was kept
    return n;
}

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

} // namespace kelvo::system
