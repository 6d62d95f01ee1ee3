#include "tools/kelvo/run.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "tools/host_standin.h"
#include "tools/kelvo/build_choice.h"
#include "tools/kelvo/byte_streams.h"
#include "tools/kelvo/formats.h"
#include "tools/kelvo/frame_window.h"
#include "tools/kelvo/noise_estimate.h"
#include "tools/kelvo/options.h"
#include "tools/kelvo/progress.h"
#include "tools/kelvo/registration.h"
#include "tools/kelvo/self_path.h"
#include "tools/kelvo/sse_rounding.h"
#include "tools/module_loader.h"

namespace kelvo::cli {
namespace {

// Row padding of the destination, outside the w x h area the plug-in writes.
constexpr PIXEL_YC padding = {0, 0, 0};

// The stand-in's log, passed on to --trace as it grows and then dropped, so a long clip does not
// pile it up.
class trace_sink {
public:
    // Without a path the file stays closed, and take() then only empties the list. An existing
    // trace file is truncated here, so the caller must first rule out that it is the input or the
    // output.
    explicit trace_sink(const std::optional<std::string>& path)
    {
        if (!path)
            return;
        file_.open(*path, std::ios::binary | std::ios::trunc);
        if (!file_)
            throw std::runtime_error("cannot create the trace file " + *path);
        path_ = *path;
    }

    void take(std::vector<std::string>& calls)
    {
        if (file_.is_open()) {
            for (const std::string& line : calls)
                file_ << line << '\n';
            // Flushed on each call, so the lines up to the latest plug-in call have left the
            // process if the next one crashes it. The flush also brings a write error to light
            // here instead of at destruction, where it would pass unnoticed.
            file_.flush();
            if (!file_)
                throw std::runtime_error("cannot write the trace file " + path_);
        }
        calls.clear();
    }

private:
    std::ofstream file_;
    std::string path_;
};

// How far before and after the current frame the binding reads: its range, except that range 0
// gathers frames n - 3 .. n + 3 without filtering.
std::int32_t window_reach(std::int32_t range)
{
    // A negative range gives 0, so the span 2 * reach + 1 is never below one frame: range -1 spans
    // 1, range 2 spans 5, and range 0 spans 7.
    return range == 0 ? 3 : range < 0 ? 0 : range;
}

// --strength auto: the strength for the noise of the frames the window spans at the start (read
// ahead, once the module has accepted the processor); the decision goes to standard error (unless
// --quiet) and to the trace.
std::int32_t automatic_strength(frame_window& window, std::int32_t reach, frame_size size, const FILTER_DLL& table,
                                bool quiet, std::vector<std::string>& calls)
{
    const std::int32_t span = 2 * reach + 1;
    std::vector<const PIXEL_YC*> first;
    // A clip shorter than the span ends the loop early, so choose_strength gets both the number
    // found and the number wanted, for instance 4 of 7. The pointers lead into the window and are
    // used before it reads any further.
    for (std::int32_t n = 0; n < span && window.fill_to(n); ++n)
        first.push_back(window.at(n).data());
    if (first.empty())
        return table.track_default[0]; // nothing to filter, nothing to say
    const strength_decision d = choose_strength(first.data(), static_cast<int>(first.size()), span, size.width,
                                                size.height, table.track_default[0], table.track_s[0], table.track_e[0]);
    if (!quiet)
        std::cerr << "kelvo: " << d.message << "\n";
    calls.push_back("kelvo: " + d.message);
    return d.strength;
}

// The tracks, the presence of func_proc, clashes between file names and the rounding mode are
// checked before any stream is opened, so a refused command line leaves an existing output or
// trace file untouched.
int filter_clip(const options& opts, const FILTER_DLL& table, const std::string& plugin)
{
    track_values tracks = choose_tracks(table, opts);
    if (table.func_proc == nullptr)
        throw std::runtime_error(plugin + " registers no func_proc");
    if (same_regular_file(opts.input, opts.output))
        throw usage_error("OUTPUT " + opts.output + " is the same file as INPUT");
    if (opts.trace && (same_regular_file(opts.input, *opts.trace) || same_regular_file(*opts.trace, opts.output)))
        throw usage_error("the trace file " + *opts.trace + " is INPUT or OUTPUT");
    const bool sse = processor_has_sse();
    if (opts.rounding != rounding_mode::nearest && !sse)
        throw std::runtime_error(std::string("--rounding ") + rounding_mode_name(opts.rounding) +
                                 " needs a processor with SSE");

    const stream_format& format = opts.format ? *find_format(*opts.format) : default_format(opts.input);
    input_source input(opts.input);
    // The reader comes before the output because the destination pitch and the writer depend on
    // it. It is also declared first, so it outlives the writer and the window, which refer to it.
    const auto reader = format.open_reader(input, opts.size);
    const frame_size size = reader->size();
    const std::int32_t pitch = destination_pitch(opts, size);
    output_target output(opts.output);
    const auto writer = format.open_writer(output, *reader);
    trace_sink trace(opts.trace);

    frame_window window(*reader, window_reach(tracks.range));
    // The length of a stream is known only at its end; the window answers past it, so the
    // stand-in is told of no end.
    host::host_standin host(size.width, size.height, std::numeric_limits<std::int32_t>::max(),
                            [&window](std::int32_t n) { return window.serve(n); });
    host.answers.is_editing = opts.editing ? 1 : 0;
    host.answers.not_saved = opts.not_saved;
    host.set_tracks(tracks.strength, tracks.range);

    // A refusal is thrown outside the try block below, so func_exit is not called for a module
    // whose func_init returned FALSE. The trace is taken first, so it still shows the refused
    // call.
    if (table.func_init != nullptr) {
        const BOOL32 accepted = host.call_init(table.func_init);
        trace.take(host.calls);
        if (!accepted)
            throw std::runtime_error("func_init returned FALSE: " + plugin +
                                     " refuses this processor (it lacks the module's instruction set)");
    }
    progress_line progress(std::cerr, !opts.quiet && standard_error_is_terminal(), reader->frame_count());
    try {
        if (opts.auto_strength) {
            tracks.strength = automatic_strength(window, window_reach(tracks.range), size, table, opts.quiet, host.calls);
            host.set_tracks(tracks.strength, tracks.range);
            trace.take(host.calls);
        }
        for (std::int32_t n = 0; window.fill_to(n); ++n) {
            window.begin_frame(n);
            host.prepare_frame(n, pitch, padding, window.at(n).data());
            BOOL32 done;
            if (sse) {
                // The scope covers the plug-in call alone: the thread's own rounding is back
                // before the trace, the checks and the writer run, and also when the call throws.
                const sse_rounding_scope mode(opts.rounding);
                done = host.call_proc(table.func_proc);
            } else {
                done = host.call_proc(table.func_proc);
            }
            trace.take(host.calls);
            // Checked before the return value, so an error the window reports takes the place of
            // the plainer message that func_proc returned FALSE.
            window.check();
            if (!done)
                throw std::runtime_error("func_proc " + std::to_string(n) + " returned FALSE");
            // The extra belongs to source frame n, so the window must still hold that frame when
            // its result is written.
            writer->write(host.destination(), pitch, window.at(n).extra.get());
            progress.frame_done(std::int64_t{n} + 1);
        }
    } catch (...) {
        // The editor calls func_exit before it lets go of a module it initialised.
        if (table.func_exit != nullptr) {
            host.call_exit(table.func_exit);
            // An error from the trace is dropped here, so that the exception already in flight is
            // the one rethrown and reported.
            try {
                trace.take(host.calls);
            } catch (...) {
            }
        }
        throw;
    }
    if (table.func_exit != nullptr) {
        const BOOL32 done = host.call_exit(table.func_exit);
        trace.take(host.calls);
        if (!done)
            throw std::runtime_error("func_exit returned FALSE");
    }
    // Reached only after func_exit has succeeded too; an earlier throw leaves the output
    // uncommitted.
    writer->commit();
    return 0;
}

int run(const options& opts)
{
    if (opts.help) {
        std::cout << usage_text;
        return 0;
    }
    std::optional<build_choice> choice;
    if (!opts.plugin)
        choice = choose_build(executable_directory());
    const std::string plugin = opts.plugin ? *opts.plugin : choice->path;
    // The table is used as long as the clip runs, so the module must stay loaded until filter_clip
    // returns; it is unloaded when this function ends.
    const host::plugin_module module(plugin);
    const FILTER_DLL* table = module.filter_table();
    if (table == nullptr)
        throw std::runtime_error(plugin + ": GetFilterTable returned no table");
    if (opts.info) {
        if (choice) {
            std::cout << "chosen: the fastest build beside kelvo that accepts this processor\n";
            for (const std::string& passed : choice->passed)
                std::cout << "passed over: " << passed << "\n";
        }
        print_registration(std::cout, *table, plugin);
        std::cout.flush();
        // The flush before this makes a full disk or a closed pipe show in the stream's state, and
        // so in the exit status.
        return std::cout ? 0 : 1;
    }
    return filter_clip(opts, *table, plugin);
}

} // namespace

int kelvo_main(const std::vector<std::string>& args)
{
    // Handlers are tried in order, so the specific ones stand before std::exception, which would
    // also catch std::bad_alloc. The out-of-memory message is a fixed text and builds no string.
    try {
        return run(parse_arguments(args));
    } catch (const usage_error& e) {
        std::cerr << "kelvo: " << e.what() << " (kelvo --help shows the usage)\n";
        return 2;
    } catch (const std::bad_alloc&) {
        std::cerr << "kelvo: out of memory\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kelvo: " << e.what() << "\n";
        return 1;
    }
}

} // namespace kelvo::cli
