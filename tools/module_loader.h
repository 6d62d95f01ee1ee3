// Loads a plug-in module as the editor does (dlopen / LoadLibrary) and finds its registration table.
#pragma once

#include <string>

#include "host/host_records.h"

namespace kelvo::host {

class plugin_module {
public:
    // Throws std::runtime_error naming the path and the loader's reason when the module cannot be
    // loaded or has no GetFilterTable.
    explicit plugin_module(const std::string& path);
    ~plugin_module();
    plugin_module(const plugin_module&) = delete;
    plugin_module& operator=(const plugin_module&) = delete;

    // GetFilterTable's answer (called anew each time).
    FILTER_DLL* filter_table() const;
    const std::string& path() const { return path_; }

private:
    void close();

    using get_filter_table_t = FILTER_DLL*(HOSTAPI*)();
    std::string path_;
    void* handle_ = nullptr;
    get_filter_table_t get_filter_table_ = nullptr;
};

} // namespace kelvo::host
