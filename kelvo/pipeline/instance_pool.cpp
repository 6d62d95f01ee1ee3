/*
 * Runs a filter module in several independent instances, so that workers can call it in parallel.
 * The constructor loads and initialises them, filter points one instance at its images and
 * destination and calls func_proc, and finish or the destructor calls func_exit. During a call the
 * module's frame requests come back through the host to serve, which reads the images filter has
 * just set. Problems met inside that callback are stored and thrown once the module has returned.
 */
#include "kelvo/pipeline/instance_pool.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "standin/host_standin.h"
#include "standin/module_loader.h"

namespace kelvo::pipeline {

// One module table with its own host. `copy` is declared first and so destroyed last, after the
// host that worked with its table.
struct instance_pool::instance {
    std::unique_ptr<standin::plugin_module> copy; // none for the first instance
    const FILTER_DLL* table = nullptr;
    std::unique_ptr<standin::host_standin> host;
    // True while a func_exit call is still owed; it stays false for a module that has no
    // func_exit.
    bool initialised = false;
    // What the current call's frame requests are answered from.
    const band_images* images = nullptr;
    std::int64_t source_first = 0;
    std::string fault; // a request outside the images, for after the call

    // The image of frame n (n >= 0) for the current call: its band of rows.
    const PIXEL_YC* serve(std::int32_t n) noexcept
    {
        // With source_first 8 and images 0 to 4 available, frame 10 is source 2. Frame 14 would be
        // source 6: the fault is noted, naming frames 8 to 12, and source 4 is served so that the
        // module still gets a readable image. At least one image must be available, as the clamp
        // needs low <= high.
        std::int64_t i = std::int64_t{n} - source_first;
        const auto low = static_cast<std::int64_t>(images->first());
        const auto high = static_cast<std::int64_t>(images->end()) - 1;
        if (i < low || i > high) {
            if (fault.empty())
                fault = "the module asked for frame " + std::to_string(n) + ", outside its window of frames " +
                        std::to_string(std::max<std::int64_t>(source_first + low, 0)) + " to " +
                        std::to_string(source_first + high);
            i = std::clamp<std::int64_t>(i, low, high);
        }
        return images->image(static_cast<std::size_t>(i));
    }
};

// Keeps references to `module` and `log`, which must outlive the pool.
instance_pool::instance_pool(const module_setup& module, streams::frame_size size, std::size_t count,
                             const call_log& log)
    : module_(module), log_(log)
{
    // A constructor that throws gets no destructor call, so the instances already initialised are
    // shut down here.
    try {
        for (std::size_t i = 0; i < count; ++i) {
            auto in = std::make_unique<instance>();
            if (i == 0) {
                in->table = module.table;
            } else {
                in->copy =
                    std::make_unique<standin::plugin_module>(module.path, standin::plugin_module::instance::own_copy);
                in->table = in->copy->filter_table();
                if (in->table == nullptr || in->table->func_proc == nullptr)
                    throw std::runtime_error(module.path + ": its copy registers no func_proc");
                // Calls into one instance must never overlap: a copy the loader took for one it
                // had would share its storage.
                for (const auto& other : instances_)
                    if (other->table == in->table)
                        throw std::runtime_error("cannot load a second instance of " + module.path +
                                                 ": the system handed back one already loaded");
            }
            // The callback holds a plain pointer; it stays good when `in` moves into the vector,
            // because the instance itself does not move.
            instance* self = in.get();
            in->host = std::make_unique<standin::host_standin>(size.width, size.height,
                                                               std::numeric_limits<std::int32_t>::max(),
                                                               [self](std::int32_t n) { return self->serve(n); });
            in->host->logging = static_cast<bool>(log_);
            in->host->answers.is_editing = module.editing ? 1 : 0;
            in->host->answers.not_saved = module.not_saved;
            in->host->set_tracks(module.strength, module.range);
            if (module.service_threads > 0)
                in->host->offer_threads(module.service_threads);
            else
                in->host->offer_calling_thread();
            instances_.push_back(std::move(in));
            instance& ready = *instances_.back();
            if (ready.table->func_init != nullptr) {
                const BOOL32 accepted = ready.host->call_init(ready.table->func_init);
                // Logged before the result is judged, so that a refusal's log lines are delivered
                // too.
                take_log(ready);
                if (!accepted)
                    throw std::runtime_error("func_init returned FALSE: " + module.path +
                                             " refuses this processor (it lacks the module's instruction set)");
            }
            ready.initialised = ready.table->func_exit != nullptr;
        }
    } catch (...) {
        exit_all();
        throw;
    }
}

instance_pool::~instance_pool()
{
    exit_all();
}

// Must not throw, as it runs in the destructor and while another exception is under way. One
// instance's failure is swallowed and the rest are still shut down; clearing the flag first keeps
// func_exit from being called twice.
void instance_pool::exit_all() noexcept
{
    for (auto& in : instances_) {
        if (in && in->initialised) {
            in->initialised = false;
            try {
                in->host->call_exit(in->table->func_exit);
                take_log(*in);
            } catch (...) {
            }
        }
    }
}

void instance_pool::take_log(instance& in)
{
    if (log_)
        log_(in.host->calls);
}

const standin::host_standin& instance_pool::host_of(std::size_t i) const
{
    return *instances_[i]->host;
}

// Takes no lock and changes what every host answers, so call it between filter calls, not during
// one.
void instance_pool::set_strength(std::int32_t strength)
{
    for (auto& in : instances_)
        in->host->set_tracks(strength, module_.range);
}

void instance_pool::filter(std::size_t i, std::int32_t n, const band_images& images, std::int64_t source_first,
                           PIXEL_YC* dest, std::int32_t rows, std::int32_t pitch)
{
    instance& in = *instances_[i];
    // Set before the call, because serve reads both while func_proc runs; `images` must stay alive
    // and unchanged until it returns.
    in.images = &images;
    in.source_first = source_first;
    in.host->use_destination(n, dest, rows, pitch);
    BOOL32 done;
    if (module_.rounding) {
        // The rounding mode covers the module's call alone and ends with this block, before the
        // log and the checks.
        const sse_rounding_scope mode(*module_.rounding);
        done = in.host->call_proc(in.table->func_proc);
    } else {
        done = in.host->call_proc(in.table->func_proc);
    }
    take_log(in);
    // The checks run from the most specific cause to the least: a request outside the window is
    // reported ahead of the host's own faults, and those ahead of a bare FALSE.
    if (!in.fault.empty())
        throw std::runtime_error(in.fault);
    if (const std::vector<std::string> faults = in.host->faults(); !faults.empty())
        throw std::runtime_error("func_proc " + std::to_string(n) + ": the module's " + faults.front());
    if (!done)
        throw std::runtime_error("func_proc " + std::to_string(n) + " returned FALSE");
}

// Stops at the first failure: if the second of three instances returns FALSE, the third keeps its
// flag and the destructor shuts it down. After a full success the destructor finds nothing left to
// do.
void instance_pool::finish()
{
    for (auto& in : instances_) {
        if (!in->initialised)
            continue;
        in->initialised = false;
        const BOOL32 done = in->host->call_exit(in->table->func_exit);
        take_log(*in);
        if (!done)
            throw std::runtime_error("func_exit returned FALSE");
    }
}

} // namespace kelvo::pipeline
