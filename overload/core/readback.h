// Reading the window's back buffer without disturbing the application's GL state: exactly the
// pack parameters, the pixel-pack buffer binding, the read framebuffer binding and the read buffer
// are saved, set for the read-back and restored. No call here is one a core-profile context
// rejects, and glGetError is never called (the application's error state stays its own).
#pragma once

#include <GL/gl.h>

#include "overload/core/gl_state.h"

// Holds the read-back state of the current context for its lifetime.
class readback_scope {
 public:
  explicit readback_scope(thread_gl_state& state);
  ~readback_scope();
  readback_scope(const readback_scope&) = delete;
  readback_scope& operator=(const readback_scope&) = delete;

  // BGRA rows, bottom row first, rows packed without gaps.
  void read(int x, int y, int width, int rows, void* buffer) const;

 private:
  struct pack_param {
    GLenum name;
    GLint wanted;
    GLint saved;
  };
  pack_param m_pack[8];
  int m_pack_count = 0;
  GLint m_pack_buffer = 0;
  GLint m_read_framebuffer = 0;
  GLint m_read_buffer = 0;
  GLint m_source = 0;
};
