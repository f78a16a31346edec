/* The replaced entry points, as the application sees them. Each one runs start-up once, then
 * hands the call to the core, or to the system's function when the interceptor is inert (start-up
 * failed, a forked child) or when the call comes from inside the core (the per-thread guard).
 * Inert for want of a system function, the interceptor calls what the system has and answers for
 * the rest as a failed call (nothing done, False, no window, no address). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "overload/front/front.h"

#define FRONT_EXPORT __attribute__((visibility("default")))

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static struct zyk_real_gl g_real;
static struct zyk_core_entries g_core;
static int g_core_ready;  /* written inside pthread_once only */
static int g_inert;       /* set in a forked child */
static __thread int t_inside;

static void on_fork_child(void) {
  __atomic_store_n(&g_inert, 1, __ATOMIC_RELEASE);
  if (g_core.forked_child) g_core.forked_child();
}

static void start_up(void) {
  /* A system library without one of the names: nothing to capture with, and no message (the
   * application runs as without us). */
  if (!front_bind_system_gl(&g_real)) return;
  char path[PATH_MAX];
  if (!front_own_dir(path, sizeof path - 32)) {
    fputs("HBQ: cannot find the folder of libopengl32.so; OpenGL passes through uncaptured\n",
          stderr);
    return;
  }
  strcat(path, "/libopengl32_core.so");
  void* core = front_next_dlopen(path, RTLD_NOW | RTLD_LOCAL);
  zyk_overload_attach_fn attach = core ? (zyk_overload_attach_fn)dlsym(core, ZYK_OVERLOAD_ATTACH)
                                       : NULL;
  if (!attach) {
    fprintf(stderr, "HBQ: cannot load %s (%s); OpenGL passes through uncaptured\n", path,
            core ? "no entry point" : dlerror());
    return;
  }
  t_inside = 1;
  int ok = attach(&g_real, &g_core);
  t_inside = 0;
  if (!ok) {
    fputs("HBQ: interceptor start-up failed; OpenGL passes through uncaptured\n", stderr);
    return;
  }
  pthread_atfork(NULL, NULL, on_fork_child);
  g_core_ready = 1;
}

void front_start(void) { pthread_once(&g_once, start_up); }

/* Start-up, then whether this call goes to the core. */
static int to_core(void) {
  front_start();
  return g_core_ready && !t_inside && !__atomic_load_n(&g_inert, __ATOMIC_ACQUIRE);
}

/* Start-up runs at load only in a process that already has a GL library, so a process that the
 * preload reaches but that never uses GL runs none of the core. */
__attribute__((constructor)) static void on_load(void) {
  if (front_any_system_gl_loaded()) front_start();
}

FRONT_EXPORT void glXSwapBuffers(Display* dpy, GLXDrawable drawable) {
  if (!to_core()) {
    if (g_real.glXSwapBuffers) g_real.glXSwapBuffers(dpy, drawable);
    return;
  }
  t_inside = 1;
  g_core.swap_buffers(dpy, drawable);
  t_inside = 0;
}

FRONT_EXPORT Bool glXMakeCurrent(Display* dpy, GLXDrawable drawable, GLXContext ctx) {
  if (!to_core()) return g_real.glXMakeCurrent ? g_real.glXMakeCurrent(dpy, drawable, ctx) : False;
  t_inside = 1;
  Bool result = g_core.make_current(dpy, drawable, drawable, ctx, 0);
  t_inside = 0;
  return result;
}

FRONT_EXPORT Bool glXMakeContextCurrent(Display* dpy, GLXDrawable draw, GLXDrawable read,
                                        GLXContext ctx) {
  if (!to_core()) {
    return g_real.glXMakeContextCurrent ? g_real.glXMakeContextCurrent(dpy, draw, read, ctx)
                                        : False;
  }
  t_inside = 1;
  Bool result = g_core.make_current(dpy, draw, read, ctx, 1);
  t_inside = 0;
  return result;
}

#define FORWARD_GL(name, core_fn, params, args) \
  FRONT_EXPORT void name params {               \
    if (!to_core()) {                           \
      if (g_real.name) g_real.name args;        \
      return;                                   \
    }                                           \
    t_inside = 1;                               \
    g_core.core_fn args;                        \
    t_inside = 0;                               \
  }

FORWARD_GL(glDrawBuffer, draw_buffer, (GLenum mode), (mode))
FORWARD_GL(glReadBuffer, read_buffer, (GLenum mode), (mode))
FORWARD_GL(glFinish, finish, (void), ())
FORWARD_GL(glFlush, flush, (void), ())

FRONT_EXPORT GLXWindow glXCreateWindow(Display* dpy, GLXFBConfig config, Window win,
                                       const int* attribs) {
  front_start();
  GLXWindow made =
      g_real.glXCreateWindow ? g_real.glXCreateWindow(dpy, config, win, attribs) : None;
  if (made && to_core()) {
    t_inside = 1;
    g_core.window_created(dpy, made, win);
    t_inside = 0;
  }
  return made;
}

FRONT_EXPORT void glXDestroyWindow(Display* dpy, GLXWindow window) {
  if (to_core()) {
    t_inside = 1;
    g_core.window_destroyed(dpy, window);
    t_inside = 0;
  }
  if (g_real.glXDestroyWindow) g_real.glXDestroyWindow(dpy, window);
}

static zyk_gl_proc replaced_proc(const GLubyte* name);

FRONT_EXPORT zyk_gl_proc glXGetProcAddressARB(const GLubyte* name) {
  front_start();
  zyk_gl_proc ours = name ? replaced_proc(name) : NULL;
  if (ours) return ours;
  return g_real.glXGetProcAddressARB ? g_real.glXGetProcAddressARB(name) : NULL;
}

FRONT_EXPORT zyk_gl_proc glXGetProcAddress(const GLubyte* name) {
  front_start();
  zyk_gl_proc ours = name ? replaced_proc(name) : NULL;
  if (ours) return ours;
  return g_real.glXGetProcAddress ? g_real.glXGetProcAddress(name) : NULL;
}

/* Ours for every replaced name, so that no loading path bypasses the capture. */
static zyk_gl_proc replaced_proc(const GLubyte* name) {
  static const struct {
    const char* name;
    zyk_gl_proc fn;
  } k_replaced[] = {
      {"glXSwapBuffers", (zyk_gl_proc)glXSwapBuffers},
      {"glXMakeCurrent", (zyk_gl_proc)glXMakeCurrent},
      {"glXMakeContextCurrent", (zyk_gl_proc)glXMakeContextCurrent},
      {"glDrawBuffer", (zyk_gl_proc)glDrawBuffer},
      {"glReadBuffer", (zyk_gl_proc)glReadBuffer},
      {"glFinish", (zyk_gl_proc)glFinish},
      {"glFlush", (zyk_gl_proc)glFlush},
      {"glXCreateWindow", (zyk_gl_proc)glXCreateWindow},
      {"glXDestroyWindow", (zyk_gl_proc)glXDestroyWindow},
      {"glXGetProcAddress", (zyk_gl_proc)glXGetProcAddress},
      {"glXGetProcAddressARB", (zyk_gl_proc)glXGetProcAddressARB},
  };
  for (size_t i = 0; i < sizeof k_replaced / sizeof k_replaced[0]; ++i) {
    if (strcmp((const char*)name, k_replaced[i].name) == 0) return k_replaced[i].fn;
  }
  return NULL;
}
