// The bodies of the replaced entry points (the front calls them with its per-thread guard set).
// Drawing and reading are kept away from the front buffer, so every frame is complete in the
// back buffer when a swap, or a switch from front- to back-buffer drawing, captures it; the real
// swap of a captured window is performed only while nobody watches and host redraw is off.
#include "overload/core/entry_points.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "overload/core/capture.h"
#include "overload/core/dashboard_link.h"
#include "overload/core/drawable_size.h"
#include "overload/core/gl_api.h"
#include "overload/core/gl_state.h"
#include "overload/core/readback_worker.h"
#include "overload/core/x_queries.h"

static const zyk::log vlog("overload.entry_points");

namespace {

constexpr GLenum kAux0 = 0x409, kAux3 = 0x40C;

// A swap or a draw-buffer switch captures only the calling thread's current window, and only
// while the context and drawables the interceptor saw made current are still current.
gl_window* capturable_window(thread_gl_state& state, GLXDrawable drawable) {
  gl_window* record = state.current_window;
  if (!record || !state.current_context || drawable != state.draw || drawable != state.read)
    return nullptr;
  if (gl.GetCurrentContext() != state.current_context || gl.GetCurrentDrawable() != drawable)
    return nullptr;
  return record;
}

// An OpenGL ES context (made with the ES profile of glXCreateContextAttribsARB) rejects the
// queries and pack state a read-back needs, so its windows go uncaptured.
bool is_es_context() {
  const char* version = reinterpret_cast<const char*>(gl.GetString(GL_VERSION));
  return version && strncmp(version, "OpenGL ES", 9) == 0;
}

// Probing a single-buffered window's size reads its front buffer, which the system library then
// writes back to the window at the next make-current, even when the program has destroyed the
// window meanwhile (glxinfo does): an X error that ends the program. Such a window is sized by
// its first capture instead.
bool double_buffered() {
  GLint doublebuffer = 1;
  gl.GetIntegerv(GL_DOUBLEBUFFER, &doublebuffer);
  return doublebuffer != 0;
}

// The window record of a make-current's draw drawable; none for pixmaps and pbuffers.
gl_window* window_record_of(GLXDrawable draw) {
  const uint32_t window = x_window_of(draw);
  if (window == 0 || !x_queries::is_window(window)) return nullptr;
  return gl_window_lookup(window);
}

void swap_buffers(Display* dpy, GLXDrawable drawable) {
  thread_gl_state& state = thread_state();
  gl_window* record = dpy == state.display ? capturable_window(state, drawable) : nullptr;
  if (!record || !capture_frame(state, *record)) real_gl.glXSwapBuffers(dpy, drawable);
}

Bool make_current(Display* dpy, GLXDrawable draw, GLXDrawable read, GLXContext ctx,
                  int with_read) {
  thread_gl_state& state = thread_state();
  x_queries::use_display(dpy);
  // A frame read asynchronously can be mapped only while its context is current here.
  capture_hand_on_pending(state);
  const Bool result = with_read ? real_gl.glXMakeContextCurrent(dpy, draw, read, ctx)
                                : real_gl.glXMakeCurrent(dpy, draw, ctx);
  if (!result) return result;  // nothing changed
  if (!ctx) {
    // Released: the thread's current window stays as it was, but nothing is captured.
    state.current_context = nullptr;
    state.draw = state.read = 0;
    return result;
  }
  gl_window* record = is_es_context() ? nullptr : window_record_of(draw);
  const bool first_binding = record && !record->context;
  if (record) record->context = ctx;
  state.current_window = record;
  state.current_context = ctx;
  state.display = dpy;
  state.draw = draw;
  state.read = read;
  // The window's first binding sizes its buffers: learn that size now, so that the first frame
  // can be sent.
  if (first_binding && draw == read && double_buffered()) {
    follow_window_size(state, *record, true);
  }
  return result;
}

void draw_buffer(GLenum mode) {
  const GLenum before = current_draw_buffer();
  GLenum next = mode;
  bool call = true;
  GLenum real_mode = mode;
  switch (mode) {
    case GL_NONE: break;
    case GL_FRONT_LEFT: real_mode = GL_BACK_LEFT, next = GL_FRONT; break;
    case GL_FRONT_RIGHT: real_mode = GL_BACK_RIGHT, next = GL_FRONT; break;
    case GL_FRONT:
    case GL_FRONT_AND_BACK: real_mode = GL_BACK, next = GL_FRONT; break;
    case GL_BACK_LEFT:
    case GL_BACK_RIGHT:
    case GL_BACK:
    case kAux0 + 1:
    case kAux0 + 2:
    case kAux3: break;
    case kAux0: {
      if (vlog.first_time()) zyk_msg("Warning: application using GL_AUX0");
      break;
    }
    default:
      // Framebuffer-object attachments (GL_COLOR_ATTACHMENTn and above) pass unchanged; only
      // GL_LEFT, GL_RIGHT and the values below GL_FRONT_LEFT make no call.
      if (mode <= kAux3) {
        call = false;
        next = 0;
        zyk_log("glDrawBuffer(mode) called with mode = %d\n", static_cast<int>(mode));
      }
      break;
  }
  if (call) real_gl.glDrawBuffer(real_mode);
  if (before == GL_FRONT && mode == GL_BACK) {
    thread_gl_state& state = thread_state();
    if (gl_window* record = capturable_window(state, gl.GetCurrentDrawable())) {
      capture_frame(state, *record);
    }
    zyk_log("from GL_FRONT to GL_BACK");
  }
  set_current_draw_buffer(next);
}

void read_buffer(GLenum mode) { real_gl.glReadBuffer(mode == GL_FRONT ? GL_BACK : mode); }

// Both hand on the frame the asynchronous read-back holds: an application that pauses after a
// frame often flushes or finishes it, and no further swap may come for long.
void finish() { capture_hand_on_pending(thread_state()); }

void flush() {
  capture_hand_on_pending(thread_state());
  real_gl.glFlush();  // applications that synchronise contexts with it would hang otherwise
}

void window_created(Display*, GLXWindow glx_window, Window window) {
  glx_window_created(glx_window, window);
}

void window_destroyed(Display*, GLXWindow glx_window) { glx_window_destroyed(glx_window); }

// Runs in the child of a fork, where only the forking thread exists: it takes no lock (another
// thread may have held one at the fork) and only drops what the parent's threads owned.
void forked_child() {
  dashboard_link_forked_child();
  x_queries::forked_child();
  handoff_forked_child();
}

}  // namespace

void fill_core_entries(zyk_core_entries* out) {
  out->swap_buffers = swap_buffers;
  out->make_current = make_current;
  out->draw_buffer = draw_buffer;
  out->read_buffer = read_buffer;
  out->finish = finish;
  out->flush = flush;
  out->window_created = window_created;
  out->window_destroyed = window_destroyed;
  out->forked_child = forked_child;
}
