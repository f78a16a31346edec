#include "tools/pluginhost/plugin_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace {

template <typename Fn>
bool find(void* handle, const char* name, Fn* out, std::string* error) {
  *out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!*out) *error = std::string("no export ") + name;
  return *out != nullptr;
}

// A bare name in the folders the program's RUNPATH names ($ORIGIN, $ORIGIN/../lib). dlopen
// searches them itself, but not when a sanitizer's runtime intercepts the call: the runtime is
// then the caller whose RUNPATH counts.
void* open_beside_program(const std::string& name) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  std::string folder(exe, size_t(n));
  folder.resize(folder.rfind('/') + 1);
  for (const char* sub : {"", "../lib/"}) {
    if (void* handle = dlopen((folder + sub + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return nullptr;
}

}  // namespace

bool load_plugin_library(const std::string& name, plugin_library* out, std::string* error) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "dlopen failed";
    if (name.find('/') == std::string::npos) handle = open_beside_program(name);
    if (!handle) return false;
  }
  return find(handle, "HBQ_Startup", &out->startup, error) &&
         find(handle, "HBQ_RenderFrame", &out->render, error) &&
         find(handle, "HBQ_Shutdown", &out->shutdown, error) &&
         find(handle, "HBQ_SetRgbShifts", &out->set_rgb_shifts, error);
}
