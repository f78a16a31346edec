#include "tools/pluginhost/plugin_library.h"

#include <dlfcn.h>

namespace {

template <typename Fn>
bool find(void* handle, const char* name, Fn* out, std::string* error) {
  *out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!*out) *error = std::string("no export ") + name;
  return *out != nullptr;
}

}  // namespace

bool load_plugin_library(const std::string& name, plugin_library* out, std::string* error) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "dlopen failed";
    return false;
  }
  return find(handle, "HBQ_Startup", &out->startup, error) &&
         find(handle, "HBQ_RenderFrame", &out->render, error) &&
         find(handle, "HBQ_Shutdown", &out->shutdown, error) &&
         find(handle, "HBQ_SetRgbShifts", &out->set_rgb_shifts, error);
}
