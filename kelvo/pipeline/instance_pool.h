// The module instances kelvo filters with, one for each worker, each called as the editor calls
// a module: initialised, then one func_proc at a time, then shut down.
//
// The first instance is the module kelvo loaded, the others private copies of its file. Each has a
// stand-in for the editor of its own, which answers the frame requests of a call from the band
// images the instance is given, and whose log goes to the call log after every callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "kelvo/pipeline/band_source.h"
#include "kelvo/pipeline/sse_rounding.h"
#include "standin/host_standin.h"

namespace kelvo::pipeline {

// The module and what the stand-in for the editor answers it.
struct module_setup {
    const FILTER_DLL* table = nullptr; // the module kelvo loaded: the first instance
    std::string path;                  // the file the other instances are copied from
    std::int32_t strength = 0;
    std::int32_t range = 0;
    bool editing = false;
    std::set<std::int32_t> not_saved;
    std::optional<rounding_mode> rounding; // set around func_proc (the processor has SSE)
    // The editor's thread service (slot 51) each instance's stand-in offers: a pool of this many
    // threads (whole frames: --threads), or 0 for the worker's own thread alone (band mode, whose
    // calls are far too small to spread in any case).
    std::int32_t service_threads = 0;
};

// Takes the stand-in's log lines (and clears them) after every callback.
using call_log = std::function<void(std::vector<std::string>& lines)>;

class instance_pool {
public:
    // Loads and initialises `count` instances for frames of `size`; throws when one cannot be
    // loaded or refuses the processor, having shut down those it initialised.
    instance_pool(const module_setup& module, streams::frame_size size, std::size_t count, const call_log& log);
    // Shuts down (func_exit) every instance still initialised, as the editor does before it lets
    // go of a module; what that says is lost: finish() is the way that checks.
    ~instance_pool();
    instance_pool(const instance_pool&) = delete;
    instance_pool& operator=(const instance_pool&) = delete;

    std::size_t size() const { return instances_.size(); }

    // The stand-in that plays the editor for instance i (its thread service among the rest).
    const standin::host_standin& host_of(std::size_t i) const;

    // Every instance's strength track from now on.
    void set_strength(std::int32_t strength);

    // Instance i filters frame n: func_proc on the band `rows` high at `dest` (rows `pitch` pixels
    // apart, holding the current frame's band), the window's frame m answered from source
    // m - source_first of `images`. Throws when the call fails, asks for a frame outside the
    // images available or calls a host service from a thread of the thread service. One call at a time per instance; instances on any threads.
    void filter(std::size_t i, std::int32_t n, const band_images& images, std::int64_t source_first, PIXEL_YC* dest,
                std::int32_t rows, std::int32_t pitch);

    // Shuts every instance down; throws when one's func_exit fails.
    void finish();

private:
    struct instance;
    void take_log(instance& in);
    void exit_all() noexcept;

    const module_setup& module_;
    const call_log& log_;
    std::vector<std::unique_ptr<instance>> instances_;
};

} // namespace kelvo::pipeline
