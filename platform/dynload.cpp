/*
 * Turns a library name into the system's file name and loads it with dlopen, looking first beside
 * the module that holds this code. load_library runs library_file_name. For a bare name it then
 * asks own_module_dir, which finds that module through dladdr1's link map, and tries that folder
 * and its ../lib before the loader's own search. find_symbol, close_library and load_error wrap
 * dlsym, dlclose and dlerror, passing over null handles and names.
 */
#include "platform/dynload.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace zyk::platform {

static bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string library_file_name(const char* name) {
  std::string n = name ? name : "";
  // A path, or a name with a .so suffix or a versioned one such as libfoo.so.1, is taken as the
  // file itself.
  if (n.find('/') != std::string::npos || ends_with(n, ".so") || n.find(".so.") != std::string::npos)
    return n;
  // The .dll test ignores case, so Foo.DLL gives libFoo.so. A name of just ".dll" is not longer
  // than 4 and becomes lib.dll.so.
  if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dll") == 0) n.resize(n.size() - 4);
  return "lib" + n + ".so";
}

static std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // A file at the root gives "/", and a name without a slash gives "".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string own_module_dir() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_module_dir), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return "";
  }
  // The main program's link map has an empty name: ask the kernel for its path.
  if (!map || !map->l_name || map->l_name[0] == '\0') {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    return dir_of(exe);
  }
  char real[PATH_MAX];
  if (!realpath(map->l_name, real)) return dir_of(map->l_name);
  return dir_of(real);
}

void* load_library(const char* name) {
  std::string file = library_file_name(name);
  if (file.empty()) return nullptr;
  if (file.find('/') != std::string::npos) return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string dir = own_module_dir();
  if (!dir.empty()) {
    for (const std::string& candidate : {dir + "/" + file, dir + "/../lib/" + file}) {
      // A library that is there but does not load is the one meant: its error stands.
      if (access(candidate.c_str(), F_OK) == 0) return dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(void* handle, const char* symbol) {
  if (!handle || !symbol) return nullptr;
  return dlsym(handle, symbol);
}

void close_library(void* handle) {
  if (handle) dlclose(handle);
}

std::string load_error() {
  const char* e = dlerror();
  return e ? e : "";
}

}  // namespace zyk::platform
