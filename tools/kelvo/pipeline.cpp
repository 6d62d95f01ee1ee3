#include "tools/kelvo/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tools/guarded_buffer.h"
#include "tools/host_standin.h"
#include "tools/kelvo/frame_window.h"
#include "tools/module_loader.h"

namespace kelvo::cli {
namespace {

// Consecutive output frames, filtered band by band and written once every band is done.
struct group {
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::int64_t source_first = 0;             // the frame number sources[0] stands for
    std::vector<const held_frame*> sources;    // frames first - reach .. last + reach as the editor
                                               // answers them (clamped to the input)
    std::vector<host::guarded_buffer> outputs; // the destinations of first .. last (unless fused)
    std::vector<std::unique_ptr<frame_extra>> converted; // fused: the output frames of first .. last
    std::int32_t bands_left = 0;
    bool queued = false;
};

struct task {
    group* frames = nullptr;
    std::int32_t y0 = 0;
    std::int32_t y1 = 0;
};

struct worker {
    std::unique_ptr<host::plugin_module> copy; // none for the first worker
    const FILTER_DLL* table = nullptr;
    std::unique_ptr<host::host_standin> host;
    bool initialised = false;
    const task* current = nullptr; // the task whose frames the stand-in hands out
    std::vector<const PIXEL_YC*> images; // the task's band of each of its sources
    std::vector<host::guarded_buffer> converted; // fused: a ring of 2 * reach + 1 band images
    std::size_t live_first = 0; // fused: the sources whose band images are in the ring
    std::size_t live_end = 0;
    host::guarded_buffer band_destination{0};    // fused: the band's destination
    std::string fault;             // a request outside the task's window, for after the call
    std::thread thread;
    std::condition_variable wake;  // under the pipeline's mutex
    bool woken = false;
};

class pipeline {
public:
    pipeline(frame_reader& reader, frame_writer& writer, const pipeline_settings& settings,
             const module_setup& module, const call_log& log, const std::function<void(std::int64_t)>& written)
        : reader_(reader), writer_(writer), settings_(settings), module_(module), log_(log), written_(written),
          width_(reader.size().width), height_(reader.size().height),
          band_(settings.whole_frames ? height_ : std::clamp(settings.band_height, 1, height_)),
          // A frame that is one band is in cache whole: workers take frames, not runs of them.
          frames_per_group_(settings.whole_frames || band_ >= height_ ? 1 : std::max(1, settings.frames_per_task)),
          // Frames convert band by band in the workers where the formats can; the editor's way
          // converts whole frames as they are read.
          fused_(!settings.whole_frames && reader.converts_by_rows() && writer.converts_by_rows()),
          window_(reader, settings.whole_frames ? frame_window::layout::guarded
                          : fused_              ? frame_window::layout::samples
                                                : frame_window::layout::staggered)
    {
        const std::int32_t bands = (height_ + band_ - 1) / band_;
        const std::int32_t threads = std::max(1, settings.threads);
        // Enough groups in flight that every worker has a band to filter while the oldest group
        // waits for its last bands, and one more being read.
        max_groups_ = static_cast<std::size_t>(std::max(2, 1 + (threads + bands - 1) / bands));
        end_ = settings.count ? std::min<std::int64_t>(std::int64_t{settings.first} + *settings.count,
                                                       std::numeric_limits<std::int32_t>::max())
                              : std::numeric_limits<std::int32_t>::max();
        workers_.resize(static_cast<std::size_t>(threads));
    }

    ~pipeline() { stop_workers(); }

    void run()
    {
        try {
            start_instances();
            start_threads();
            filter_all();
            stop_workers();
            rethrow_fault();
        } catch (...) {
            stop_workers();
            // The editor calls func_exit before it lets go of a module it initialised.
            for (auto& w : workers_) {
                if (w && w->initialised) {
                    w->initialised = false;
                    try {
                        w->host->call_exit(w->table->func_exit);
                        take_log(*w);
                    } catch (...) {
                    }
                }
            }
            throw;
        }
        for (auto& w : workers_) {
            if (!w->initialised)
                continue;
            w->initialised = false;
            const BOOL32 done = w->host->call_exit(w->table->func_exit);
            take_log(*w);
            if (!done)
                throw std::runtime_error("func_exit returned FALSE");
        }
    }

private:
    void start_instances()
    {
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            auto w = std::make_unique<worker>();
            if (i == 0) {
                w->table = module_.table;
            } else {
                w->copy = std::make_unique<host::plugin_module>(module_.path, host::plugin_module::instance::own_copy);
                w->table = w->copy->filter_table();
                if (w->table == nullptr || w->table->func_proc == nullptr)
                    throw std::runtime_error(module_.path + ": its copy registers no func_proc");
                // Calls into one instance must never overlap: a copy the loader took for one it
                // had would share its storage.
                for (std::size_t j = 0; j < i; ++j)
                    if (workers_[j]->table == w->table)
                        throw std::runtime_error("cannot load a second instance of " + module_.path +
                                                 ": the system handed back one already loaded");
            }
            worker* self = w.get();
            w->host = std::make_unique<host::host_standin>(width_, height_, std::numeric_limits<std::int32_t>::max(),
                                                           [this, self](std::int32_t n) { return serve(*self, n); });
            w->host->logging = static_cast<bool>(log_);
            w->host->answers.is_editing = module_.editing ? 1 : 0;
            w->host->answers.not_saved = module_.not_saved;
            w->host->set_tracks(module_.strength, module_.range);
            workers_[i] = std::move(w);
            worker& ready = *workers_[i];
            if (ready.table->func_init != nullptr) {
                const BOOL32 accepted = ready.host->call_init(ready.table->func_init);
                take_log(ready);
                if (!accepted)
                    throw std::runtime_error("func_init returned FALSE: " + module_.path +
                                             " refuses this processor (it lacks the module's instruction set)");
            }
            ready.initialised = ready.table->func_exit != nullptr;
        }
    }

    // A worker whose thread the system cannot start leaves its share to the others, which take
    // tasks as they come (the result is the same on any number of them); with none, the run fails.
    void start_threads()
    {
        for (auto& w : workers_) {
            try {
                w->thread = std::thread([this, &w] { work(*w); });
                ++threads_started_;
            } catch (const std::system_error& e) {
                if (threads_started_ == 0)
                    throw std::runtime_error("cannot start a thread: " + e.code().message());
                std::cerr << "kelvo: warning: " << workers_.size() - threads_started_ << " of " << workers_.size()
                          << " workers could not start (" << e.code().message() << "): going on with "
                          << threads_started_ << "\n";
                break;
            }
        }
    }

    void take_log(worker& w)
    {
        if (log_)
            log_(w.host->calls);
    }

    // The image of frame n (n >= 0) for the worker's current task: the task's band of rows of it.
    const PIXEL_YC* serve(worker& w, std::int32_t n) noexcept
    {
        const group& g = *w.current->frames;
        std::int64_t i = std::int64_t{n} - g.source_first;
        // Fused, only the frames around the current one are converted.
        const auto low = static_cast<std::int64_t>(fused_ ? w.live_first : 0);
        const auto high = static_cast<std::int64_t>(fused_ ? w.live_end : w.images.size()) - 1;
        if (i < low || i > high) {
            if (w.fault.empty())
                w.fault = "the module asked for frame " + std::to_string(n) + ", outside its window of frames " +
                          std::to_string(std::max<std::int64_t>(g.source_first + low, 0)) + " to " +
                          std::to_string(g.source_first + high);
            i = std::clamp<std::int64_t>(i, low, high);
        }
        return w.images[static_cast<std::size_t>(i)];
    }

    // The task's band of each source frame, straight from the frames the window holds; fused,
    // converted later, by slide_band.
    void gather_band(worker& w, const task& t)
    {
        const group& g = *t.frames;
        w.images.clear();
        if (!fused_) {
            for (const held_frame* f : g.sources)
                w.images.push_back(f->data() + static_cast<std::size_t>(t.y0) * width_);
            return;
        }
        const std::size_t band_pixels = static_cast<std::size_t>(band_) * width_;
        if (w.band_destination.size() == 0)
            w.band_destination = host::guarded_buffer(
                (static_cast<std::size_t>(band_ - 1) * settings_.pitch + width_) * sizeof(PIXEL_YC));
        while (w.converted.size() < ring_size())
            w.converted.emplace_back(band_pixels * sizeof(PIXEL_YC), staggered_slack(w.converted.size()));
        w.images.assign(g.sources.size(), nullptr);
        w.live_first = 0;
        w.live_end = 0;
    }

    std::size_t ring_size() const { return static_cast<std::size_t>(2 * settings_.reach + 1); }

    // Fused: makes the band images of the sources around `centre` (reach on each side) the ones in
    // the ring, converting each source once as the task slides along its frames, while its rows
    // are in cache. A long group thus converts each frame's band about once, in a ring that stays
    // in cache whatever the group's length.
    void slide_band(worker& w, const task& t, std::size_t centre)
    {
        const group& g = *t.frames;
        const auto reach = static_cast<std::size_t>(settings_.reach);
        const std::size_t end = std::min(centre + reach + 1, g.sources.size());
        w.live_first = centre >= reach ? centre - reach : 0;
        for (std::size_t i = std::max(w.live_end, w.live_first); i < end; ++i) {
            // Slot i mod ring held source i - ring, which no frame from here on reads.
            auto* image = static_cast<PIXEL_YC*>(w.converted[i % ring_size()].data());
            reader_.to_yc_rows(*g.sources[i]->extra, t.y0, t.y1, image, width_);
            w.images[i] = image;
        }
        w.live_end = std::max(w.live_end, end);
    }

    PIXEL_YC* destination(const group& g, std::int32_t n) const
    {
        return static_cast<PIXEL_YC*>(g.outputs[static_cast<std::size_t>(n - g.first)].data());
    }

    void run_task(worker& w, const task& t)
    {
        const group& g = *t.frames;
        const std::int32_t rows = t.y1 - t.y0;
        const std::size_t row_bytes = static_cast<std::size_t>(width_) * sizeof(PIXEL_YC);
        w.current = &t;
        gather_band(w, t);
        for (std::int32_t n = g.first; n <= g.last; ++n) {
            const std::size_t centre_index = static_cast<std::size_t>(n - g.source_first);
            if (fused_)
                slide_band(w, t, centre_index);
            PIXEL_YC* dest = fused_ ? static_cast<PIXEL_YC*>(w.band_destination.data())
                                    : destination(g, n) + static_cast<std::size_t>(t.y0) * settings_.pitch;
            // The editor hands over the destination holding the current frame: a copy of the
            // band, in cache (the band's image itself must stay as it is for the frames after).
            const PIXEL_YC* centre = w.images[centre_index];
            for (std::int32_t y = 0; y < rows; ++y)
                std::memcpy(dest + static_cast<std::size_t>(y) * settings_.pitch,
                            centre + static_cast<std::size_t>(y) * width_, row_bytes);
            w.host->use_destination(n, dest, rows, settings_.pitch);
            BOOL32 done;
            if (settings_.rounding) {
                const sse_rounding_scope mode(*settings_.rounding);
                done = w.host->call_proc(w.table->func_proc);
            } else {
                done = w.host->call_proc(w.table->func_proc);
            }
            take_log(w);
            if (!w.fault.empty())
                throw std::runtime_error(w.fault);
            if (!done)
                throw std::runtime_error("func_proc " + std::to_string(n) + " returned FALSE");
            if (fused_)
                writer_.from_yc_rows(dest, settings_.pitch, *g.sources[centre_index]->extra,
                                     *g.converted[static_cast<std::size_t>(n - g.first)], t.y0, t.y1);
        }
    }

    void work(worker& w)
    {
        for (;;) {
            task t;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                while (!stopping_ && next_task_ == tasks_.size()) {
                    idle_.push_back(&w);
                    w.wake.wait(lock, [this, &w] { return stopping_ || w.woken; });
                    w.woken = false;
                }
                if (stopping_)
                    return;
                t = tasks_[next_task_++];
                if (next_task_ == tasks_.size()) { // all taken: the storage serves the next ones
                    tasks_.clear();
                    next_task_ = 0;
                }
            }
            try {
                run_task(w, t);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!fault_)
                    fault_ = std::current_exception();
                stop_locked();
                group_done_.notify_all();
                return;
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            if (--t.frames->bands_left == 0)
                group_done_.notify_all();
        }
    }

    // The worker that went idle last takes the next task: under a light load the same few stay
    // busy (and warm) and the others sleep.
    void wake_one_locked()
    {
        if (idle_.empty())
            return;
        worker* w = idle_.back();
        idle_.pop_back();
        w->woken = true;
        w->wake.notify_one();
    }

    void stop_locked()
    {
        stopping_ = true;
        for (auto& w : workers_)
            if (w)
                w->wake.notify_one();
    }

    void stop_workers()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_locked();
        }
        for (auto& w : workers_)
            if (w && w->thread.joinable())
                w->thread.join();
    }

    void rethrow_fault()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (fault_)
            std::rethrow_exception(fault_);
    }

    bool front_done()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return !groups_.empty() && groups_.front()->queued && groups_.front()->bands_left == 0;
    }

    std::int64_t last_known() const
    {
        return window_.ended() ? std::int64_t{window_.next()} - 1 : std::numeric_limits<std::int64_t>::max();
    }

    host::guarded_buffer output_buffer()
    {
        if (!spare_outputs_.empty()) {
            host::guarded_buffer b = std::move(spare_outputs_.back());
            spare_outputs_.pop_back();
            return b;
        }
        // The last row ends at the guard page; in band mode the buffers start at staggered offsets.
        const std::size_t pixels = static_cast<std::size_t>(height_ - 1) * settings_.pitch + width_;
        const std::size_t slack = settings_.whole_frames ? 0 : staggered_slack(outputs_made_ + 32);
        ++outputs_made_;
        return host::guarded_buffer(pixels * sizeof(PIXEL_YC), slack);
    }

    void write_front()
    {
        // Every frame these were filtered from has been used by now: if the input lost any of
        // them meanwhile, what was used may be zeros, never to be written.
        reader_.check_input();
        std::unique_ptr<group> g = std::move(groups_.front());
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            groups_.pop_front();
        }
        for (std::int32_t n = g->first; n <= g->last; ++n) {
            if (fused_)
                writer_.write_prepared(*g->converted[static_cast<std::size_t>(n - g->first)]);
            else
                writer_.write(destination(*g, n), settings_.pitch, window_.at(n).extra.get());
            written_(++frames_written_);
        }
        for (auto& b : g->outputs)
            spare_outputs_.push_back(std::move(b));
        for (auto& f : g->converted)
            spare_converted_.push_back(std::move(f));
        g->sources.clear();
        g->outputs.clear();
        g->converted.clear();
        spare_groups_.push_back(std::move(g));
        const std::int64_t oldest = groups_.empty() ? next_first_ : groups_.front()->first;
        window_.drop_before(static_cast<std::int32_t>(std::max<std::int64_t>(oldest - settings_.reach, 0)));
    }

    // A group whose frames (and the reach after them) are read, or the input has ended: its bands
    // go to the workers.
    bool queue_ready()
    {
        bool any = false;
        for (auto& g : groups_) {
            if (g->queued)
                continue;
            if (!window_.ended() && std::int64_t{window_.next()} <= std::int64_t{g->last} + settings_.reach)
                break;
            g->last = static_cast<std::int32_t>(std::min<std::int64_t>(g->last, last_known()));
            if (g->first <= g->last) { // else the input ended before the group
                const std::int32_t held_last = window_.next() - 1;
                g->source_first = std::int64_t{g->first} - settings_.reach;
                for (std::int64_t m = g->source_first; m <= std::int64_t{g->last} + settings_.reach; ++m)
                    g->sources.push_back(
                        &window_.at(static_cast<std::int32_t>(std::clamp<std::int64_t>(m, 0, held_last))));
                for (std::int32_t n = g->first; n <= g->last; ++n) {
                    if (!fused_) {
                        g->outputs.push_back(output_buffer());
                        continue;
                    }
                    std::unique_ptr<frame_extra> out;
                    if (!spare_converted_.empty()) {
                        out = std::move(spare_converted_.back());
                        spare_converted_.pop_back();
                    }
                    writer_.prepare(*window_.at(n).extra, out);
                    g->converted.push_back(std::move(out));
                }
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            g->queued = true;
            if (g->first <= g->last)
                for (std::int32_t y0 = 0; y0 < height_; y0 += band_) {
                    tasks_.push_back({g.get(), y0, std::min(y0 + band_, height_)});
                    ++g->bands_left;
                    wake_one_locked();
                }
            any = true;
        }
        return any;
    }

    void filter_all()
    {
        next_first_ = settings_.first;
        if (module_.strength_from) {
            while (window_.next() < 2 * settings_.reach + 1 && window_.read_next())
                ;
            // Fused, the window holds samples only: the frames convert a band of rows at a time,
            // as the estimate asks for them, from a chroma row on.
            const std::int32_t step = reader_.band_rows();
            const frame_rows rows = [this, step](int k, std::int32_t y0, std::int32_t y1, PIXEL_YC* scratch) {
                const held_frame& f = window_.at(k);
                if (!fused_)
                    return f.data() + static_cast<std::size_t>(y0) * width_;
                const std::int32_t from = y0 / step * step;
                reader_.to_yc_rows(*f.extra, from, std::min(height_, (y1 + step - 1) / step * step), scratch, width_);
                return static_cast<const PIXEL_YC*>(scratch + static_cast<std::size_t>(y0 - from) * width_);
            };
            const std::int32_t strength = module_.strength_from(rows, window_.next(), static_cast<int>(threads_started_));
            for (auto& w : workers_)
                w->host->set_tracks(strength, module_.range);
        }
        window_.skip_to(std::max(settings_.first - settings_.reach, 0));
        for (;;) {
            rethrow_fault();
            if (front_done()) {
                write_front();
                continue;
            }
            if (groups_.size() < max_groups_ && next_first_ < end_ && next_first_ <= last_known()) {
                // Groups, like every buffer of a long run, are reused rather than made anew.
                std::unique_ptr<group> g;
                if (!spare_groups_.empty()) {
                    g = std::move(spare_groups_.back());
                    spare_groups_.pop_back();
                    g->bands_left = 0;
                    g->queued = false;
                } else {
                    g = std::make_unique<group>();
                }
                g->first = static_cast<std::int32_t>(next_first_);
                g->last = static_cast<std::int32_t>(std::min<std::int64_t>(next_first_ + frames_per_group_, end_) - 1);
                next_first_ = std::int64_t{g->last} + 1;
                const std::lock_guard<std::mutex> lock(mutex_);
                groups_.push_back(std::move(g));
                continue;
            }
            if (queue_ready())
                continue;
            const bool waiting_for_input =
                std::any_of(groups_.begin(), groups_.end(), [](const auto& g) { return !g->queued; });
            if (waiting_for_input && !window_.ended()) {
                window_.read_next();
                continue;
            }
            if (groups_.empty())
                break;
            std::unique_lock<std::mutex> lock(mutex_);
            group_done_.wait(lock, [this] {
                return fault_ || (groups_.front()->queued && groups_.front()->bands_left == 0);
            });
        }
        if (settings_.count && frames_written_ == 0 && *settings_.count > 0)
            throw std::runtime_error("--frames " + std::to_string(settings_.first) + ":" +
                                     std::to_string(*settings_.count) + ": the input has only " +
                                     std::to_string(window_.next()) + " frames");
    }

    frame_reader& reader_;
    frame_writer& writer_;
    const pipeline_settings& settings_;
    const module_setup& module_;
    const call_log& log_;
    const std::function<void(std::int64_t)>& written_;
    const std::int32_t width_, height_, band_, frames_per_group_;
    const bool fused_;
    frame_window window_;
    std::size_t max_groups_ = 2;
    std::int64_t end_ = 0;        // output frames end before this one
    std::int64_t next_first_ = 0; // the first frame of the next group
    std::int64_t frames_written_ = 0;
    std::vector<host::guarded_buffer> spare_outputs_;
    std::vector<std::unique_ptr<frame_extra>> spare_converted_;
    std::vector<std::unique_ptr<group>> spare_groups_;
    std::size_t outputs_made_ = 0;
    std::vector<std::unique_ptr<worker>> workers_;
    std::size_t threads_started_ = 0; // the first this many workers run

    // Shared with the workers, under mutex_.
    std::mutex mutex_;
    std::condition_variable group_done_;
    std::vector<worker*> idle_; // waiting for a task, the last to come at the back
    std::vector<task> tasks_; // those from next_task_ on wait for a worker
    std::size_t next_task_ = 0;
    std::deque<std::unique_ptr<group>> groups_; // in flight, in frame order
    bool stopping_ = false;
    std::exception_ptr fault_;
};

} // namespace

void filter_frames(frame_reader& reader, frame_writer& writer, const pipeline_settings& settings,
                   const module_setup& module, const call_log& log,
                   const std::function<void(std::int64_t)>& written)
{
    pipeline(reader, writer, settings, module, log, written).run();
}

std::int32_t choose_band_height(std::int32_t width, std::int32_t height, std::int32_t reach,
                                std::int32_t frames_per_task, std::int32_t row_step, std::size_t cache)
{
    // The band of every frame a task reads, and the destination.
    const auto images = static_cast<std::size_t>(2 * reach + std::max(frames_per_task, 1) + 1);
    const std::size_t row_bytes = images * static_cast<std::size_t>(width) * sizeof(PIXEL_YC);
    const auto step = static_cast<std::size_t>(std::max(row_step, 1));
    const std::size_t rows = std::max<std::size_t>(cache / 2 / std::max<std::size_t>(row_bytes, 1) / step, 1) * step;
    return static_cast<std::int32_t>(std::min<std::size_t>(rows, static_cast<std::size_t>(height)));
}

} // namespace kelvo::cli
