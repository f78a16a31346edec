// Per-thread GL state, the process-wide table of application windows, and the map from
// GLXWindow to X window.
#pragma once

#include <GL/glx.h>

#include <cstdint>

#include "jrt/libjrt/sender/sender_types.h"

// One application window; made when a make-current or a capture first meets the window, never
// removed or moved, so a pointer stays valid for the life of the process. The fields are written
// without a lock by the window's rendering thread.
struct gl_window {
  uint32_t window = 0;  // the X window, the key
  uint32_t root = 0;    // its root window, learnt by the first capture
  client_rect rect{};   // refreshed by every capture
  GLXContext context = nullptr;
  bool tracked = false;  // the tracking request was made (whatever its outcome)
  bool shown = false;    // a frame of it went to the viewers since it last showed nothing
  GLXContext host_redraw_context = nullptr;
  // The size of the window's GL buffers, known once the capture made them follow the window
  // (drawable_size.h); a frame is read only while the window still has that size.
  bool buffer_known = false;
  int32_t buffer_w = 0, buffer_h = 0;

  // The 1x1 pbuffer the context is bound to for a moment to make it fetch the window's size,
  // and the FBConfig it was made with.
  GLXPbuffer rebind_pbuffer = 0;
  int rebind_config = 0;
};

// The window table holds this many windows; a further window is never captured (its swaps go to
// the real swap).
inline constexpr int GL_WINDOW_TABLE_SIZE = 64;

// One per application thread, made on its first need; used by its thread only.
struct thread_gl_state {
  gl_window* current_window = nullptr;  // none while the current draw drawable is no window
  GLXContext current_context = nullptr;
  Display* display = nullptr;  // of the last make-current with a context
  GLXDrawable draw = 0;        // the drawables of that make-current
  GLXDrawable read = 0;
  bool first_use_marker = false;
  // What the current context supports for the read-back, learnt once per context.
  GLXContext caps_of = nullptr;
  int gl_version = 0;  // major * 10 + minor
};

// Allocates the GL-state slot (start-up).
void gl_state_slot_init();
// The calling thread's record, made on first need.
thread_gl_state& thread_state();

// The window's record, appended when the window is new (after first_use with the window). Null
// when the table is full: the window is then not captured (one message per process).
gl_window* gl_window_lookup(uint32_t window);

// GLXWindow -> X window. A drawable that is no GLXWindow maps to itself.
void glx_window_created(GLXWindow glx_window, Window window);
void glx_window_destroyed(GLXWindow glx_window);
uint32_t x_window_of(GLXDrawable drawable);

// The current draw buffer of the process (GL_BACK at load), last writer wins.
GLenum current_draw_buffer();
void set_current_draw_buffer(GLenum mode);
