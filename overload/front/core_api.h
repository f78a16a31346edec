/* The seam between the preloaded front (libopengl32.so, C, libc and libdl only) and the core
 * (libopengl32_core.so, everything else). The front binds the system library's real entry points
 * and hands them over; the core hands back the replaced entry points' bodies. Both tables are
 * filled once, during start-up, and read without locks afterwards. */
#ifndef ZYK_OVERLOAD_CORE_API_H
#define ZYK_OVERLOAD_CORE_API_H

#include <GL/glx.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zyk_gl_proc)(void);

/* The system library's real functions, bound by the front (never one of ours). */
struct zyk_real_gl {
  void (*glXSwapBuffers)(Display*, GLXDrawable);
  Bool (*glXMakeCurrent)(Display*, GLXDrawable, GLXContext);
  Bool (*glXMakeContextCurrent)(Display*, GLXDrawable, GLXDrawable, GLXContext);
  void (*glDrawBuffer)(GLenum);
  void (*glReadBuffer)(GLenum);
  void (*glFinish)(void);
  void (*glFlush)(void);
  zyk_gl_proc (*glXGetProcAddress)(const GLubyte*);
  zyk_gl_proc (*glXGetProcAddressARB)(const GLubyte*);
  GLXWindow (*glXCreateWindow)(Display*, GLXFBConfig, Window, const int*);
  void (*glXDestroyWindow)(Display*, GLXWindow);
};

/* The replaced entry points' bodies in the core. Each runs on the application's thread with the
 * front's per-thread guard set, so GL calls it makes never come back into the core. */
struct zyk_core_entries {
  void (*swap_buffers)(Display*, GLXDrawable);
  /* glXMakeCurrent passes draw as read. */
  Bool (*make_current)(Display*, GLXDrawable draw, GLXDrawable read, GLXContext, int with_read);
  void (*draw_buffer)(GLenum);
  void (*read_buffer)(GLenum);
  void (*finish)(void);
  void (*flush)(void);
  /* After the real glXCreateWindow / before the real glXDestroyWindow. */
  void (*window_created)(Display*, GLXWindow, Window);
  void (*window_destroyed)(Display*, GLXWindow);
  /* In a child after fork: drops what the parent's threads owned (sockets). */
  void (*forked_child)(void);
};

/* Exported by the core: start-up (settings, live settings, dashboard link). 1 when the core is
 * ready, 0 when it failed (the front then stays inert). */
typedef int (*zyk_overload_attach_fn)(const struct zyk_real_gl* real, struct zyk_core_entries* out);
#define ZYK_OVERLOAD_ATTACH "zyk_overload_attach"

#ifdef __cplusplus
}
#endif

#endif
