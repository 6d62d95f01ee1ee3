/*
 * Keeps one console line up to date with the frame count, speed and time left. Each finished frame
 * is reported through frame_done, which redraws at most every refresh interval after the first
 * frame; finish draws the last count, ends the line and turns the object off.
 */
#include "tools/kelvo/progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kelvo::cli {
namespace {

// Often enough to look alive, seldom enough to cost nothing.
constexpr auto refresh = std::chrono::milliseconds(250);

std::string clock_text(double seconds)
{
    // Rounded to the nearest second before splitting, so 59.6 gives 1:00 and 3725 gives 1:02:05.
    const auto s = static_cast<std::int64_t>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

} // namespace

bool standard_error_is_terminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

progress_line::progress_line(std::ostream& out, bool enabled, std::optional<std::int64_t> total)
    : out_(out), enabled_(enabled), total_(total), start_(std::chrono::steady_clock::now()), last_shown_(start_)
{
}

progress_line::~progress_line()
{
    finish();
}

std::string progress_line::text(std::int64_t done, std::optional<std::int64_t> total, double seconds)
{
    std::string line = "frame " + std::to_string(done);
    if (total)
        line += " of " + std::to_string(*total);
    // Both tests keep the divisions below from dividing by zero. With 50 of 200 frames after 10
    // seconds, the rate is 5.0 fps and 150 / 5 leaves 0:30.
    if (seconds > 0 && done > 0) {
        const double fps = static_cast<double>(done) / seconds;
        char buf[32];
        std::snprintf(buf, sizeof buf, ", %.1f fps", fps);
        line += buf;
        if (total && *total >= done)
            line += ", " + clock_text(static_cast<double>(*total - done) / fps) + " left";
    }
    return line;
}

void progress_line::frame_done(std::int64_t done)
{
    // Stored even when no redraw is due, so that finish can show the true last count.
    done_ = done;
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (done == 1 || now - last_shown_ >= refresh) {
        last_shown_ = now;
        show(done);
    }
}

void progress_line::show(std::int64_t done)
{
    const std::string line =
        text(done, total_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    // Blanks over what is left of a longer line before.
    const std::size_t pad = shown_width_ > line.size() ? shown_width_ - line.size() : 0;
    out_ << '\r' << line << std::string(pad, ' ') << std::flush;
    // The padding is not counted: those columns are already blank.
    shown_width_ = line.size();
    open_ = true;
}

void progress_line::finish()
{
    // Makes a second call harmless, as when the destructor follows an explicit finish.
    if (!enabled_)
        return;
    if (done_ > 0)
        show(done_);
    if (open_)
        out_ << '\n' << std::flush;
    open_ = false;
    enabled_ = false;
}

} // namespace kelvo::cli
