#include "kelvo/pipeline/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "standin/guarded_buffer.h"

namespace kelvo::pipeline {
namespace {

// Consecutive output frames, filtered band by band and written once every band is done.
struct group {
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::int64_t source_first = 0;          // the frame number sources[0] stands for
    std::vector<const held_frame*> sources; // frames first - reach .. last + reach as the editor
                                            // answers them (clamped to the input)
    std::vector<std::unique_ptr<streams::frame_samples>> outputs; // the filtered frames first .. last
    std::int32_t bands_left = 0;
    bool queued = false;
};

struct task {
    group* frames = nullptr;
    std::int32_t y0 = 0;
    std::int32_t y1 = 0;
};

struct worker {
    std::size_t index = 0;                 // its instance in the pool
    std::unique_ptr<band_images> images;   // the current task's band of each source
    standin::guarded_buffer destination{0}; // a band, rows `pitch` apart, ending at a guard page
    std::condition_variable wake;          // under the scheduler's mutex
    bool woken = false;
};

class scheduler {
public:
    scheduler(frame_window& window, const band_source& source, instance_pool& pool, system::worker_pool& threads,
              const streams::row_codec& codec, streams::frame_writer& writer, const pipeline_settings& settings,
              const std::function<void(std::int64_t)>& written, streams::frame_size size)
        : window_(window), pool_(pool), threads_(threads), codec_(codec), writer_(writer), settings_(settings),
          written_(written), width_(size.width), height_(size.height),
          band_(std::clamp(settings.band_height, 1, height_)),
          // A frame that is one band is in cache whole: workers take frames, not runs of them.
          frames_per_group_(band_ >= height_ ? 1 : std::max(1, settings.frames_per_task))
    {
        const std::int32_t bands = (height_ + band_ - 1) / band_;
        const auto workers = static_cast<std::int32_t>(threads.size());
        // Enough groups in flight that every worker has a band to filter while the oldest group
        // waits for its last bands, and one more being read.
        max_groups_ = static_cast<std::size_t>(std::max(2, 1 + (workers + bands - 1) / bands));
        end_ = settings.count ? std::min<std::int64_t>(std::int64_t{settings.first} + *settings.count,
                                                       std::numeric_limits<std::int32_t>::max())
                              : std::numeric_limits<std::int32_t>::max();
        const std::size_t destination_bytes =
            (static_cast<std::size_t>(band_ - 1) * static_cast<std::size_t>(settings.pitch) + width_) *
            sizeof(PIXEL_YC);
        for (std::size_t i = 0; i < threads.size(); ++i) {
            auto w = std::make_unique<worker>();
            w->index = i;
            w->images = source.for_worker();
            w->destination = standin::guarded_buffer(destination_bytes);
            workers_.push_back(std::move(w));
        }
        // A worker is in it at most once: a worker going idle never allocates, so never fails.
        idle_.reserve(workers_.size());
    }

    ~scheduler() { stop_workers(); }

    void run()
    {
        threads_.start([this](std::size_t i) { work(*workers_[i]); });
        started_ = true;
        filter_all();
        stop_workers();
        rethrow_fault();
    }

private:
    void run_task(worker& w, const task& t)
    {
        const group& g = *t.frames;
        const std::int32_t rows = t.y1 - t.y0;
        const std::size_t row_bytes = static_cast<std::size_t>(width_) * sizeof(PIXEL_YC);
        auto* dest = static_cast<PIXEL_YC*>(w.destination.data());
        w.images->start(g.sources, t.y0, t.y1);
        for (std::int32_t n = g.first; n <= g.last; ++n) {
            const std::size_t centre = static_cast<std::size_t>(n - g.source_first);
            w.images->centre_on(centre);
            // The editor hands over the destination holding the current frame: a copy of the
            // band, in cache (the band's image itself must stay as it is for the frames after).
            const PIXEL_YC* image = w.images->image(centre);
            for (std::int32_t y = 0; y < rows; ++y)
                std::memcpy(dest + static_cast<std::size_t>(y) * settings_.pitch,
                            image + static_cast<std::size_t>(y) * width_, row_bytes);
            pool_.filter(w.index, n, *w.images, g.source_first, dest, rows, settings_.pitch);
            codec_.from_yc_rows(dest, settings_.pitch, *g.sources[centre]->samples,
                                *g.outputs[static_cast<std::size_t>(n - g.first)], t.y0, t.y1);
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
        if (!started_)
            return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_locked();
        }
        started_ = false;
        threads_.wait(); // the workers keep their faults in fault_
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

    void write_front()
    {
        // Every frame these were filtered from has been used by now: if the input lost any of
        // them meanwhile, what was used may be zeros, never to be written.
        window_.check_input();
        std::unique_ptr<group> g = std::move(groups_.front());
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            groups_.pop_front();
        }
        for (const auto& out : g->outputs) {
            writer_.write(*out);
            written_(++frames_written_);
        }
        for (auto& out : g->outputs)
            spare_outputs_.push_back(std::move(out));
        g->sources.clear();
        g->outputs.clear();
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
                    std::unique_ptr<streams::frame_samples> out;
                    if (!spare_outputs_.empty()) {
                        out = std::move(spare_outputs_.back());
                        spare_outputs_.pop_back();
                    }
                    codec_.prepare_back(*window_.at(n).samples, out);
                    g->outputs.push_back(std::move(out));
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

    // The run: again and again the first step that can be taken, until no group is left.
    void filter_all()
    {
        next_first_ = settings_.first;
        window_.skip_to(std::max(settings_.first - settings_.reach, 0));
        while (write_finished_group() || open_group() || queue_ready() || read_for_groups() || wait_for_oldest_group())
            rethrow_fault();
        check_frames_found();
    }

    // The oldest group, once every band of it is done, goes to the writer.
    bool write_finished_group()
    {
        if (!front_done())
            return false;
        write_front();
        return true;
    }

    // A new group while fewer than max_groups_ are in flight and output frames are still to come.
    bool open_group()
    {
        if (groups_.size() >= max_groups_ || next_first_ >= end_ || next_first_ > last_known())
            return false;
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
        return true;
    }

    // The next input frame, where a group not yet queued waits for it.
    bool read_for_groups()
    {
        const bool waiting_for_input =
            std::any_of(groups_.begin(), groups_.end(), [](const auto& g) { return !g->queued; });
        if (!waiting_for_input || window_.ended())
            return false;
        window_.read_next();
        return true;
    }

    // Nothing else to do: waits until the oldest group is done or a worker fails. False when no
    // group is left: the run is over.
    bool wait_for_oldest_group()
    {
        if (groups_.empty())
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        group_done_.wait(lock, [this] {
            return fault_ || (groups_.front()->queued && groups_.front()->bands_left == 0);
        });
        return true;
    }

    // --frames asked for frames from a start that the input does not reach.
    void check_frames_found() const
    {
        if (settings_.count && frames_written_ == 0 && *settings_.count > 0)
            throw std::runtime_error("--frames " + std::to_string(settings_.first) + ":" +
                                     std::to_string(*settings_.count) + ": the input has only " +
                                     std::to_string(window_.next()) + " frames");
    }

    frame_window& window_;
    instance_pool& pool_;
    system::worker_pool& threads_;
    bool started_ = false;
    const streams::row_codec& codec_;
    streams::frame_writer& writer_;
    const pipeline_settings& settings_;
    const std::function<void(std::int64_t)>& written_;
    const std::int32_t width_, height_, band_, frames_per_group_;
    std::size_t max_groups_ = 2;
    std::int64_t end_ = 0;        // output frames end before this one
    std::int64_t next_first_ = 0; // the first frame of the next group
    std::int64_t frames_written_ = 0;
    std::vector<std::unique_ptr<streams::frame_samples>> spare_outputs_;
    std::vector<std::unique_ptr<group>> spare_groups_;
    std::vector<std::unique_ptr<worker>> workers_;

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

void filter_frames(frame_window& window, const band_source& source, instance_pool& pool, system::worker_pool& threads,
                   const streams::row_codec& codec, streams::frame_writer& writer, const pipeline_settings& settings,
                   const std::function<void(std::int64_t)>& written)
{
    scheduler(window, source, pool, threads, codec, writer, settings, written, window.size()).run();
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

} // namespace kelvo::pipeline
