/* dlopen of the system GL library by name returns a small helper library whose dependencies are
 * libopengl32.so and then the real library, so that dlsym on the handle finds our replaced entry
 * points first and the system's for everything else. Every other name goes to the system's dlopen
 * by a sibling call, which keeps the caller's return address (and with it the caller's RUNPATH). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <string.h>

#include "overload/front/front.h"

/* The helper for a GL library's file name; NULL for every other name. */
static const char* helper_for(const char* file) {
  const char* slash = strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  if (strcmp(base, "libGL.so.1") == 0 || strcmp(base, "libGL.so") == 0)
    return "/libopengl32_gl.so";
  if (strcmp(base, "libGLX.so.0") == 0) return "/libopengl32_glx.so";
  return NULL;
}

static void* open_helper(const char* file, const char* helper, int mode) {
  char path[PATH_MAX];
  if (!front_own_dir(path, sizeof path - 32)) return NULL;
  strcat(path, helper);
  if (mode & RTLD_NOLOAD) {
    /* The caller asks whether the system library is loaded: when it is, it gets the helper. */
    void* real = front_next_dlopen(file, mode);
    if (!real) return NULL;
    dlclose(real);
    mode &= ~RTLD_NOLOAD;
  }
  return front_next_dlopen(path, mode);
}

__attribute__((visibility("default"), optimize("O2", "optimize-sibling-calls")))
void* dlopen(const char* file, int mode) {
  const char* helper = file ? helper_for(file) : NULL;
  if (helper) {
    void* handle = open_helper(file, helper, mode);
    if (handle) return handle;
  }
  return front_system_dlopen()(file, mode);
}
