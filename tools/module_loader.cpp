#include "tools/module_loader.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kelvo::host {

plugin_module::plugin_module(const std::string& path) : path_(path)
{
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr)
        throw std::runtime_error("cannot load " + path + ": Windows error " + std::to_string(GetLastError()));
    handle_ = module;
    get_filter_table_ = reinterpret_cast<get_filter_table_t>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetFilterTable")));
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error("cannot load " + path + ": " + dlerror());
    get_filter_table_ = reinterpret_cast<get_filter_table_t>(dlsym(handle_, "GetFilterTable"));
#endif
    if (get_filter_table_ == nullptr) {
        close();
        throw std::runtime_error(path + " is not a filter plug-in: it has no GetFilterTable");
    }
}

plugin_module::~plugin_module()
{
    close();
}

void plugin_module::close()
{
    if (handle_ == nullptr)
        return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
}

FILTER_DLL* plugin_module::filter_table() const
{
    return get_filter_table_();
}

} // namespace kelvo::host
