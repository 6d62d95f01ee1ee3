#include "kelvo/cli/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "kelvo/cli/build_choice.h"
#include "kelvo/cli/options.h"
#include "kelvo/cli/progress.h"
#include "kelvo/cli/registration.h"
#include "kelvo/pipeline/band_source.h"
#include "kelvo/pipeline/frame_window.h"
#include "kelvo/pipeline/instance_pool.h"
#include "kelvo/pipeline/noise_estimate_clip.h"
#include "kelvo/pipeline/pipeline.h"
#include "kelvo/pipeline/read_ahead.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "kelvo/streams/byte_streams.h"
#include "kelvo/streams/formats.h"
#include "kelvo/system/machine.h"
#include "kelvo/system/processor.h"
#include "kelvo/system/self_path.h"
#include "kelvo/system/system_files.h"
#include "kelvo/system/system_io.h"
#include "kelvo/system/worker_pool.h"
#include "standin/module_loader.h"

namespace kelvo::cli {
namespace {

// Consecutive frames a worker filters from one band of rows while they are in cache: more means
// fewer fetches of the rows around them (2r + this many band images per this many frames), and
// more frames held.
constexpr std::int32_t frames_per_band_task = 4;
// Where the workers convert the band images themselves they keep only the 2r + 1 around the
// current frame, so a longer run of frames costs no cache and converts each frame's band fewer
// times ((2r + this) / this); longer still holds more frames for what it saves.
constexpr std::int32_t frames_per_converting_task = 8;

// The stand-in's log, passed on to --trace as it grows and then dropped, so a long clip does not
// pile it up. The file is written as it grows, not through a temporary: a run that fails keeps the
// calls up to its failure.
class trace_sink {
public:
    explicit trace_sink(const std::optional<std::string>& path)
    {
        if (!path)
            return;
        fd_ = system::create_file(*path);
        if (fd_ < 0)
            throw std::runtime_error("cannot create the trace file " + *path + ": " + system::reason(errno));
        buffer_ = std::make_unique<system::output_buffer>(fd_);
        path_ = *path;
    }
    ~trace_sink()
    {
        if (fd_ >= 0)
            system::close_fd(fd_);
    }
    trace_sink(const trace_sink&) = delete;
    trace_sink& operator=(const trace_sink&) = delete;

    void take(std::vector<std::string>& calls)
    {
        if (buffer_) {
            for (std::string& line : calls) {
                line += '\n';
                buffer_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
            }
            if (buffer_->pubsync() != 0)
                throw std::runtime_error("cannot write the trace file " + path_ + ": " +
                                         system::reason(buffer_->error()));
        }
        calls.clear();
    }

private:
    int fd_ = -1;
    std::unique_ptr<system::output_buffer> buffer_;
    std::string path_;
};

// How far before and after the current frame the binding reads: its range, but range 0's window
// (host_records.h), which it gathers without filtering.
std::int32_t window_reach(std::int32_t range)
{
    return range == 0 ? range_0_reach : range < 0 ? 0 : range;
}

// The pipeline's settings from the options, for frames of `size` whose codec is `codec`.
pipeline::pipeline_settings settings_for(const options& opts, streams::frame_size size, const streams::row_codec& codec,
                                         std::int32_t reach, std::int32_t pitch)
{
    pipeline::pipeline_settings settings;
    settings.reach = reach;
    settings.pitch = pitch;
    const std::int32_t row_step = codec.band_rows();
    if (opts.band_height && *opts.band_height % row_step != 0 && *opts.band_height < size.height)
        throw streams::usage_error("--band-height " + std::to_string(*opts.band_height) + " is not a multiple of " +
                                   std::to_string(row_step) + ", the rows of one chroma sample in this input");
    if (opts.whole_frames)
        settings.band_height = size.height;
    else
        settings.band_height = opts.band_height
                                   ? *opts.band_height
                                   : pipeline::choose_band_height(size.width, size.height, reach, frames_per_band_task,
                                                                  row_step, system::private_cache_bytes());
    settings.band_height = std::clamp(settings.band_height, 1, std::max(size.height, 1));
    settings.frames_per_task = frames_per_converting_task;
    if (opts.first_frame) {
        settings.first = *opts.first_frame;
        settings.count = *opts.frame_count;
    }
    return settings;
}

// --strength auto, a stage before filtering: the strength for the noise of the clip as a whole,
// whatever part of it is output, so that segments filtered apart agree; the frames of a pipe it
// reads ahead stay in `input` for filtering. The decision goes to standard error (unless --quiet)
// and to the trace.
std::int32_t automatic_strength(pipeline::read_ahead_reader& input, system::worker_pool& threads, std::int32_t reach,
                                const FILTER_DLL& table, bool quiet, trace_sink& trace)
{
    const std::unique_ptr<streams::frame_sampler> sampler = input.sampler();
    const pipeline::strength_decision d =
        pipeline::choose_clip_strength(input, sampler.get(), threads.runner(),
                                       {2 * reach + 1, table.track_default[0], table.track_s[0], table.track_e[0]});
    if (d.message.empty())
        return d.strength; // nothing to filter, nothing to say
    if (!quiet)
        std::cerr << "kelvo: " << d.message << "\n";
    std::vector<std::string> lines{"kelvo: " + d.message};
    trace.take(lines);
    return d.strength;
}

// A pool that could not start every thread asked for goes on with those that started: the result
// is the same on any number of threads.
void warn_if_short(std::size_t short_by, std::size_t started, const std::string& reason, const char* what)
{
    if (short_by > 0)
        std::cerr << "kelvo: warning: " << short_by << " of " << short_by + started << " " << what
                  << " could not start (" << reason << "): going on with " << started << "\n";
}

int filter_clip(const options& opts, const FILTER_DLL& table, const std::string& plugin)
{
    track_values tracks = choose_tracks(table, opts);
    if (table.func_proc == nullptr)
        throw std::runtime_error(plugin + " registers no func_proc");
    if (streams::same_regular_file(opts.input, opts.output))
        throw streams::usage_error("OUTPUT " + opts.output + " is the same file as INPUT");
    if (opts.trace &&
        (streams::same_regular_file(opts.input, *opts.trace) || streams::same_regular_file(*opts.trace, opts.output)))
        throw streams::usage_error("the trace file " + *opts.trace + " is INPUT or OUTPUT");
    const bool sse = system::this_processor().sse;
    if (opts.rounding != pipeline::rounding_mode::nearest && !sse)
        throw std::runtime_error(std::string("--rounding ") + pipeline::rounding_mode_name(opts.rounding) +
                                 " needs a processor with SSE");

    streams::input_source input(opts.input);
    const streams::stream_format& format = streams::input_format(input, opts.format, opts.input, opts.output);
    if (const std::string warning = streams::output_name_warning(opts.output, format); !warning.empty())
        std::cerr << "kelvo: " << warning << "\n";
    const auto opened = format.open_reader(input, opts.size);
    // Auto reads the first frames of a pipe ahead of filtering: they pass through it.
    pipeline::read_ahead_reader reader(*opened);
    const streams::frame_size size = reader.size();
    const std::int32_t pitch = destination_pitch(opts, size);
    streams::output_target output(opts.output);
    const auto writer = format.open_writer(output, reader);
    trace_sink trace(opts.trace);

    const std::int32_t reach = window_reach(tracks.range);
    const pipeline::pipeline_settings settings = settings_for(opts, size, reader.codec(), reach, pitch);
    // The editor's way holds whole frames, each ending at a guard page; bands convert where they
    // are filtered.
    const std::unique_ptr<pipeline::band_source> source =
        opts.whole_frames ? pipeline::held_pixels(size, pipeline::frame_window::layout::guarded)
                          : pipeline::converting_ring(reader.codec(), size, settings.band_height, reach);
    pipeline::frame_window window(reader, source->layout());
    pipeline::module_setup module{&table,       plugin,         tracks.strength, tracks.range,
                                  opts.editing, opts.not_saved, std::nullopt};
    if (sse)
        module.rounding = opts.rounding;
    pipeline::call_log log;
    if (opts.trace)
        log = [&trace](std::vector<std::string>& lines) { trace.take(lines); };
    // Band mode: that many workers, each calling an instance of its own on the worker's thread.
    // Whole frames are the editor's way: one worker, whose instance's stand-in lends it that many
    // threads through the editor's thread service.
    const std::int32_t threads = opts.threads ? *opts.threads : std::min(system::processors_available(), max_threads);
    if (opts.whole_frames)
        module.service_threads = threads;
    pipeline::instance_pool pool(module, size, static_cast<std::size_t>(opts.whole_frames ? 1 : threads), log);
    const standin::host_standin& editor = pool.host_of(0);
    warn_if_short(static_cast<std::size_t>(editor.threads_short_by()), static_cast<std::size_t>(editor.thread_num()),
                  editor.threads_shortage(), "of the editor's threads");
    system::worker_pool workers(pool.size());
    warn_if_short(workers.short_by(), workers.size(), workers.shortage(), "workers");
    if (opts.auto_strength)
        pool.set_strength(automatic_strength(reader, workers, reach, table, opts.quiet, trace));

    std::optional<std::int64_t> total = reader.frame_count();
    if (total && settings.count)
        total = std::clamp<std::int64_t>(*total - settings.first, 0, *settings.count);
    progress_line progress(std::cerr, !opts.quiet && system::standard_error_is_terminal(), total);
    pipeline::filter_frames(
        window, *source, pool, workers, reader.codec(), *writer, settings, [&progress](std::int64_t frames) {
            progress.frame_done(frames);
            if (system::interruption() != 0)
                throw std::runtime_error("interrupted"); // unwound in silence (kelvo_main), then ended by the signal
        });
    pool.finish();
    writer->commit();
    progress.finish(progress_line::state::done);
    return 0;
}

int run(const options& opts)
{
    if (opts.help || opts.version) {
        streams::print_to_standard_output(opts.help ? help_text() : std::string("kelvo ") + kelvo_version() + "\n");
        return 0;
    }
    // Only a default choice or a build named by --plugin needs kelvo's own folder.
    std::vector<std::string> directories;
    try {
        directories = build_directories(system::executable_directory());
    } catch (const std::runtime_error&) {
        if (!opts.plugin)
            throw;
    }
    std::optional<build_choice> choice;
    if (!opts.plugin)
        choice = choose_build(directories);
    const std::string plugin = opts.plugin ? plugin_path(*opts.plugin, directories) : choice->path;
    const standin::plugin_module module(plugin);
    const FILTER_DLL* table = module.filter_table();
    if (table == nullptr)
        throw std::runtime_error(plugin + ": GetFilterTable returned no table");
    if (opts.info) {
        std::ostringstream text;
        if (choice) {
            text << "chosen: the fastest build beside kelvo that accepts this processor\n";
            for (const std::string& passed : choice->passed)
                text << "passed over: " << passed << "\n";
        }
        print_registration(text, *table, plugin);
        streams::print_to_standard_output(text.str());
        return 0;
    }
    return filter_clip(opts, *table, plugin);
}

std::terminate_handler runtime_terminate = nullptr;

// Throwing takes memory for the exception: where there is none at all, not even the runtime's
// reserve (itself allocated as the program starts), the runtime ends the program here, with no
// exception. That is running out of memory as well, and answered as such.
[[noreturn]] void on_terminate() noexcept
{
    if (!std::current_exception()) {
        void* probe = std::malloc(1);
        if (probe == nullptr)
            system::end_out_of_memory();
        std::free(probe);
    }
    if (runtime_terminate != nullptr)
        runtime_terminate();
    std::abort();
}

int out_of_memory()
{
    std::cerr << "kelvo: out of memory\n";
    return 1;
}

} // namespace

int kelvo_main(const std::vector<std::string>& args)
{
    try {
        return run(parse_arguments(args));
    } catch (const streams::usage_error& e) {
        std::cerr << "kelvo: " << e.what() << " (kelvo --help shows the usage)\n";
        return 2;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (const std::exception& e) {
        // What an interrupted run meets as it stops is no news: program_main ends it by its signal.
        if (system::interruption() == 0)
            std::cerr << "kelvo: " << e.what() << "\n";
        return 1;
    }
}

int program_main(int argc, system::argument_char** argv)
{
    runtime_terminate = std::set_terminate(on_terminate);
    if (const int error = system::open_missing_standard_descriptors(); error != 0) {
        std::cerr << "kelvo: cannot open /dev/null in place of a closed standard descriptor: " << std::strerror(error)
                  << "\n";
        return 1;
    }
    std::vector<std::string> args;
    try {
        for (int i = 1; i < argc; ++i)
            args.push_back(system::argument_text(argv[i]));
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    system::handle_interruptions();
    const int status = kelvo_main(args);
    if (const int sig = system::interruption(); sig != 0 && status != 0)
        system::end_by_signal(sig);
    return status;
}

} // namespace kelvo::cli
