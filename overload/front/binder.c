/* Binding the system library's real entry points. The GL libraries an application loaded are
 * asked first (without loading them again), in the order GLX, the legacy libGL, the GL dispatch
 * library; RTLD_NEXT last. A name that finds nothing, or finds one of our own functions, stays
 * unbound, and the interceptor stays out of the way (the application runs unintercepted). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "overload/front/front.h"

static const char* const k_system_gl[] = {"libGLX.so.0", "libGL.so.1", "libOpenGL.so.0"};
enum { k_system_gl_count = sizeof k_system_gl / sizeof k_system_gl[0] };

front_dlopen_fn front_system_dlopen(void) {
  static front_dlopen_fn next;
  front_dlopen_fn fn = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = (front_dlopen_fn)dlsym(RTLD_NEXT, "dlopen");
    if (!fn) {
      fputs("HBQ: cannot find the system's dlopen\n", stderr);
      abort();
    }
    __atomic_store_n(&next, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

void* front_next_dlopen(const char* file, int mode) { return front_system_dlopen()(file, mode); }

int front_any_system_gl_loaded(void) {
  for (int i = 0; i < k_system_gl_count; ++i) {
    if (front_next_dlopen(k_system_gl[i], RTLD_LAZY | RTLD_NOLOAD)) return 1;
  }
  return 0;
}

static int is_ours(void* fn) {
  Dl_info mine, theirs;
  if (!dladdr((void*)&front_any_system_gl_loaded, &mine)) return 0;
  return dladdr(fn, &theirs) && theirs.dli_fbase == mine.dli_fbase;
}

static void* bind_one(void* const* handles, const char* name) {
  for (int i = 0; i < k_system_gl_count; ++i) {
    if (!handles[i]) continue;
    void* fn = dlsym(handles[i], name);
    if (fn && !is_ours(fn)) return fn;
  }
  void* fn = dlsym(RTLD_NEXT, name);
  return fn && !is_ours(fn) ? fn : NULL;
}

int front_bind_system_gl(struct zyk_real_gl* real) {
  void* handles[k_system_gl_count];
  int any = 0;
  for (int i = 0; i < k_system_gl_count; ++i) {
    /* The handles stay open: the bound functions live in them. */
    handles[i] = front_next_dlopen(k_system_gl[i], RTLD_LAZY | RTLD_NOLOAD);
    any |= handles[i] != NULL;
  }
  if (!any) handles[1] = front_next_dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);

  int all = 1;
  /* Every name is asked for, so that what the system has can still be called. */
#define BIND(field) all &= (*(void**)&real->field = bind_one(handles, #field)) != NULL
  BIND(glXSwapBuffers);
  BIND(glXMakeCurrent);
  BIND(glXMakeContextCurrent);
  BIND(glDrawBuffer);
  BIND(glReadBuffer);
  BIND(glFinish);
  BIND(glFlush);
  BIND(glXGetProcAddress);
  BIND(glXGetProcAddressARB);
  BIND(glXCreateWindow);
  BIND(glXDestroyWindow);
#undef BIND
  return all;
}

int front_own_dir(char* buf, size_t size) {
  Dl_info mine;
  if (!dladdr((void*)&front_any_system_gl_loaded, &mine) || !mine.dli_fname) return 0;
  const char* slash = strrchr(mine.dli_fname, '/');
  size_t n = slash ? (size_t)(slash - mine.dli_fname) : 1;
  if (n + 1 > size) return 0;
  memcpy(buf, slash ? mine.dli_fname : ".", n);
  buf[n] = '\0';
  return 1;
}
