// Reading the window's back buffer without disturbing the application's GL state: exactly the
// pack parameters, the pixel-pack buffer binding, the read framebuffer binding and the read buffer
// are saved, set for the read-back and restored. No call here is one a core-profile context
// rejects, and glGetError is never called (the application's error state stays its own).
#pragma once

#include <GL/gl.h>

#include <cstddef>

#include "overload/core/gl_state.h"

// major * 10 + minor of the current context, learnt once per context.
int context_version(thread_gl_state& state);

// Holds the read-back state of the current context for its lifetime.
class readback_scope {
 public:
  explicit readback_scope(thread_gl_state& state);
  ~readback_scope();
  readback_scope(const readback_scope&) = delete;
  readback_scope& operator=(const readback_scope&) = delete;

  // BGRA rows, bottom row first, rows packed without gaps.
  void read(int x, int y, int width, int rows, void* buffer) const;

  // The same read into the start of pack buffer `buffer`, sized to bytes first when its
  // capacity differs; the call returns before the pixels are there.
  void read_into_buffer(GLuint buffer, size_t* capacity, size_t bytes, int width, int rows);
  // The buffer's pixels for reading (waits for a read into it to finish), null when the system
  // cannot map it; unmap after use.
  const void* map(GLuint buffer);
  void unmap();

 private:
  struct pack_param {
    GLenum name;
    GLint wanted;
    GLint saved;
  };
  pack_param m_pack[8];
  int m_pack_count = 0;
  GLint m_pack_buffer = 0;
  bool m_own_buffer_bound = false;  // one of ours is bound: the destructor rebinds the saved one
  GLint m_read_framebuffer = 0;
  GLint m_read_buffer = 0;
  GLint m_source = 0;
};
