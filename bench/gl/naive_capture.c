// Bench-only preload: the cheapest capture there is, as a yardstick. Every glXSwapBuffers first
// finishes the frame and reads the whole back buffer (BGRA) into one reused buffer, then swaps.
// The size read is the viewport's, which glxgears keeps at its window's size. The pack alignment
// and read buffer it sets are put back, as applications (gltest checks) expect their own.
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glx.h>
#include <dlfcn.h>
#include <stdlib.h>

#define BENCH_GL_BGRA 0x80E1

static void* g_pixels;
static size_t g_capacity;

void glXSwapBuffers(Display* dpy, GLXDrawable drawable) {
  static void (*real_swap)(Display*, GLXDrawable);
  if (!real_swap) real_swap = (void (*)(Display*, GLXDrawable))dlsym(RTLD_NEXT, "glXSwapBuffers");
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const size_t bytes = (size_t)viewport[2] * (size_t)viewport[3] * 4;
  if (bytes > g_capacity) {
    free(g_pixels);
    g_pixels = malloc(bytes);
    g_capacity = g_pixels ? bytes : 0;
  }
  glFinish();
  if (g_pixels && bytes) {
    GLint alignment = 4, read_buffer = GL_BACK;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_READ_BUFFER, &read_buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, viewport[2], viewport[3], BENCH_GL_BGRA, GL_UNSIGNED_BYTE, g_pixels);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glReadBuffer((GLenum)read_buffer);
  }
  real_swap(dpy, drawable);
}
