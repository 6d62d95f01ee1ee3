// kelvo's progress line on standard error: one line, rewritten in place, only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace kelvo::cli {

// The width of the terminal on standard error in columns: the system's answer, else COLUMNS,
// else 80.
std::size_t standard_error_columns();

class progress_line {
public:
    // What the line tells: the run under way (with the time left when the total is known), the
    // run done (with the time it took), or a run stopped short (where it stood).
    enum class state { running, done, stopped };

    // Shows nothing unless `enabled`. `total`: the input's frame count when known beforehand.
    progress_line(std::ostream& out, bool enabled, std::optional<std::int64_t> total);
    ~progress_line();

    // `done` frames are written: rewrites the line now and then (and for the first frame).
    void frame_done(std::int64_t done);

    // Shows the line a last time, as `how` the run ended, and ends it, so that what follows on
    // the terminal starts on a line of its own. A line not finished by then is finished as
    // stopped when the object goes (a run unwound by an error).
    void finish(state how);

    // The line's text for `done` frames after `seconds`: "frame 40 of 100, 12.5 fps, 0:04 left"
    // (done: "frame 100 of 100, 12.5 fps, 0:08 in all"; stopped: "frame 40 of 100, 12.5 fps"),
    // narrower than `columns` (so that the terminal never wraps it): the last parts are dropped
    // while it is too wide, then it is cut.
    static std::string text(std::int64_t done, std::optional<std::int64_t> total, double seconds,
                            std::size_t columns = 80, state how = state::running);

private:
    void show(std::int64_t done, state how);

    std::ostream& out_;
    bool enabled_;
    std::optional<std::int64_t> total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_shown_;
    std::int64_t done_ = 0;
    bool open_ = false; // a line is on the terminal without its end
};

} // namespace kelvo::cli
