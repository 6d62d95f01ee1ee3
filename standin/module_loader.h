// Loads a plug-in module as the editor does (dlopen / LoadLibrary) and finds its registration table.
#pragma once

#include <string>

#include "host/host_records.h"

namespace kelvo::standin {

class plugin_module {
public:
    // shared: the module as the editor loads it, one instance per process whatever loads it again.
    // own_copy: an instance of its own, with storage of its own, so that calls into it may run
    // beside calls into another instance; loaded from a private copy of the file, of which nothing
    // is left on disk once the module is released (on Linux none is written where /proc is
    // mounted, and without it none is left once the copy is loaded).
    enum class instance { shared, own_copy };

    // Throws std::runtime_error naming the path and the loader's reason when the module cannot be
    // loaded or has no GetFilterTable.
    explicit plugin_module(const std::string& path, instance kind = instance::shared);
    ~plugin_module();
    plugin_module(const plugin_module&) = delete;
    plugin_module& operator=(const plugin_module&) = delete;

    // GetFilterTable's answer (called anew each time).
    FILTER_DLL* filter_table() const;
    const std::string& path() const { return path_; }

private:
    void open(const std::string& file);
    void open_own_copy();
    void close();

    using get_filter_table_t = FILTER_DLL*(HOSTAPI*)();
    std::string path_;
    void* handle_ = nullptr;
    get_filter_table_t get_filter_table_ = nullptr;
    std::string copy_dir_; // Windows: the private folder holding the copy, removed after FreeLibrary
    std::string copy_;
    int copy_fd_ = -1;     // Linux: the in-memory copy, open while loaded so that no later copy
                           // gets its /proc/self/fd name, which the loader would take for it
};

} // namespace kelvo::standin
