/* A system GL library that lacks glXCreateWindow (soname libGL.so.1): every function it has
 * counts its calls, so a test sees what reached it. */
#include <GL/glx.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

/* Every function here increments this counter, so a test can tell calls that reached the system
   library from calls the interceptor answered itself. No glXCreateWindow is defined, so the front
   answers that name with None and leaves the count alone. */
FAKE_EXPORT int fake_gl_calls;

FAKE_EXPORT void glXSwapBuffers(Display* dpy, GLXDrawable drawable) {
  (void)dpy, (void)drawable;
  ++fake_gl_calls;
}
FAKE_EXPORT Bool glXMakeCurrent(Display* dpy, GLXDrawable drawable, GLXContext ctx) {
  (void)dpy, (void)drawable, (void)ctx;
  ++fake_gl_calls;
  return True;
}
FAKE_EXPORT Bool glXMakeContextCurrent(Display* dpy, GLXDrawable draw, GLXDrawable read,
                                       GLXContext ctx) {
  (void)dpy, (void)draw, (void)read, (void)ctx;
  ++fake_gl_calls;
  return True;
}
FAKE_EXPORT void glDrawBuffer(GLenum mode) { (void)mode, ++fake_gl_calls; }
FAKE_EXPORT void glReadBuffer(GLenum mode) { (void)mode, ++fake_gl_calls; }
FAKE_EXPORT void glFinish(void) { ++fake_gl_calls; }
FAKE_EXPORT void glFlush(void) { ++fake_gl_calls; }
/* Returns null for every name, so an address asked through the front is null unless the front's
   own table of replaced names answers first. */
FAKE_EXPORT void (*glXGetProcAddressARB(const GLubyte* name))(void) {
  (void)name;
  ++fake_gl_calls;
  return 0;
}
FAKE_EXPORT void (*glXGetProcAddress(const GLubyte* name))(void) {
  (void)name;
  ++fake_gl_calls;
  return 0;
}
FAKE_EXPORT void glXDestroyWindow(Display* dpy, GLXWindow window) {
  (void)dpy, (void)window;
  ++fake_gl_calls;
}
