#include "kelvo/cli/progress.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvo/system/system_io.h"

namespace kelvo::cli {
namespace {

// Often enough to look alive, seldom enough to cost nothing.
constexpr auto refresh = std::chrono::milliseconds(250);

std::string clock_text(double seconds)
{
    const auto s = static_cast<std::int64_t>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

// The last column stays free: writing into it makes some terminals wrap at once.
std::size_t usable(std::size_t columns)
{
    return columns > 0 ? columns - 1 : 0;
}

} // namespace

std::size_t standard_error_columns()
{
    if (const std::optional<std::size_t> width = system::standard_error_width())
        return *width;
    // Some terminals (a serial line, an emulator's console) do not say; the shell's variable may.
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long n = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && n > 0 && n < 100000)
            return static_cast<std::size_t>(n);
    }
    return 80;
}

progress_line::progress_line(std::ostream& out, bool enabled, std::optional<std::int64_t> total)
    : out_(out), enabled_(enabled), total_(total), start_(std::chrono::steady_clock::now()), last_shown_(start_)
{
}

progress_line::~progress_line()
{
    finish(state::stopped);
}

std::string progress_line::text(std::int64_t done, std::optional<std::int64_t> total, double seconds,
                                std::size_t columns, state how)
{
    std::vector<std::string> parts{"frame " + std::to_string(done)};
    if (total)
        parts[0] += " of " + std::to_string(*total);
    if (seconds > 0 && done > 0) {
        const double fps = static_cast<double>(done) / seconds;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f fps", fps);
        parts.push_back(buf);
        if (how == state::done)
            parts.push_back(clock_text(seconds) + " in all");
        else if (how == state::running && total && *total >= done)
            parts.push_back(clock_text(static_cast<double>(*total - done) / fps) + " left");
    }
    const std::size_t room = usable(columns);
    std::string line;
    for (const std::string& part : parts) {
        const std::string longer = line.empty() ? part : line + ", " + part;
        if (longer.size() > room && !line.empty())
            break;
        line = longer;
    }
    if (line.size() > room)
        line.resize(room);
    return line;
}

void progress_line::frame_done(std::int64_t done)
{
    done_ = done;
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (done == 1 || now - last_shown_ >= refresh) {
        last_shown_ = now;
        show(done, state::running);
    }
}

void progress_line::show(std::int64_t done, state how)
{
    // Asked each time: the terminal may have been resized.
    const std::size_t columns = standard_error_columns();
    const std::string line =
        text(done, total_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(), columns,
             how);
    // Blanks over the whole width first, not only over kelvo's last text: the other programs of
    // a pipeline write to the same terminal (ffmpeg's own progress, a warning without its line
    // end), and what they left on this line would stay beside kelvo's. One write, so that no
    // other output lands between the blanks and the text.
    const std::string blank(usable(columns), ' ');
    out_ << ('\r' + blank + '\r' + line) << std::flush;
    open_ = true;
}

void progress_line::finish(state how)
{
    if (!enabled_)
        return;
    if (done_ > 0)
        show(done_, how);
    if (open_)
        out_ << '\n' << std::flush;
    open_ = false;
    enabled_ = false;
}

} // namespace kelvo::cli
