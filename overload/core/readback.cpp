/*
 * Saves the current context's read-back state, sets it for a plain read of the window's
 * framebuffer, and puts it back when the scope ends. The constructor gets the context version from
 * context_version, unbinds any pixel-pack buffer and read framebuffer the version supports,
 * selects the back (or, single-buffered, the front) read buffer and records each pack parameter
 * before overriding it. read copies synchronously into client memory. read_into_buffer and map
 * bind a caller's pack buffer and mark m_own_buffer_bound, so the destructor rebinds the saved
 * binding, even when that is 0.
 */
#include "overload/core/readback.h"

#include <cstdio>

#include "overload/core/gl_api.h"

namespace {

constexpr GLenum kPackSkipImages = 0x806B, kPackImageHeight = 0x806C;
constexpr GLenum kPixelPackBuffer = 0x88EB, kPixelPackBufferBinding = 0x88ED;
constexpr GLenum kReadFramebuffer = 0x8CA8, kReadFramebufferBinding = 0x8CAA;
constexpr GLenum kBgra = 0x80E1;
constexpr GLenum kStreamRead = 0x88E1, kReadOnly = 0x88B8;

}  // namespace

// The version is cached in state and re-read only when the current context is not the one it was
// read for; a version string such as "4.6 ..." gives 46, and a null string leaves 1.1, giving 11.
int context_version(thread_gl_state& state) {
  if (state.caps_of != state.current_context || state.gl_version == 0) {
    state.caps_of = state.current_context;
    const char* v = reinterpret_cast<const char*>(gl.GetString(GL_VERSION));
    int major = 1, minor = 1;
    if (v) sscanf(v, "%d.%d", &major, &minor);
    state.gl_version = major * 10 + minor;
  }
  return state.gl_version;
}

readback_scope::readback_scope(thread_gl_state& state) {
  const int version = context_version(state);
  if (version >= 21 && gl.BindBuffer) {
    gl.GetIntegerv(kPixelPackBufferBinding, &m_pack_buffer);
    // While a pack buffer is bound, ReadPixels takes its pointer as an offset into that buffer
    // rather than as client memory.
    if (m_pack_buffer != 0) gl.BindBuffer(kPixelPackBuffer, 0);
  }
  if (version >= 30 && gl.BindFramebuffer) {
    gl.GetIntegerv(kReadFramebufferBinding, &m_read_framebuffer);
    if (m_read_framebuffer != 0) gl.BindFramebuffer(kReadFramebuffer, 0);
  }
  // The window's own framebuffer is bound for reading now; its read buffer is saved and the
  // back buffer (the front of a single-buffered window) selected.
  GLint doublebuffer = 1;
  gl.GetIntegerv(GL_DOUBLEBUFFER, &doublebuffer);
  m_source = doublebuffer ? GL_BACK : GL_FRONT;
  gl.GetIntegerv(GL_READ_BUFFER, &m_read_buffer);
  // Switched only when different, so the destructor restores it under the same condition.
  if (m_read_buffer != m_source) real_gl.glReadBuffer(static_cast<GLenum>(m_source));

  const pack_param all[] = {
      {GL_PACK_SWAP_BYTES, 0, 0}, {GL_PACK_LSB_FIRST, 0, 0},  {GL_PACK_ROW_LENGTH, 0, 0},
      {GL_PACK_SKIP_ROWS, 0, 0},  {GL_PACK_SKIP_PIXELS, 0, 0}, {GL_PACK_ALIGNMENT, 1, 0},
      {kPackSkipImages, 0, 0},    {kPackImageHeight, 0, 0},
  };
  // Below 1.2 only the first six entries are used. m_pack holds eight, so m_pack_count never
  // exceeds its size.
  const int count = version >= 12 ? 8 : 6;  // the 3D parameters came with 1.2
  for (int i = 0; i < count; ++i) {
    pack_param p = all[i];
    gl.GetIntegerv(p.name, &p.saved);
    // Alignment 1 with row length 0 packs rows tightly: a 3-pixel BGRA row is 12 bytes, not
    // padded.
    if (p.saved != p.wanted) gl.PixelStorei(p.name, p.wanted);
    m_pack[m_pack_count++] = p;
  }
}

readback_scope::~readback_scope() {
  for (int i = 0; i < m_pack_count; ++i) {
    if (m_pack[i].saved != m_pack[i].wanted) gl.PixelStorei(m_pack[i].name, m_pack[i].saved);
  }
  if (m_read_buffer != m_source) real_gl.glReadBuffer(static_cast<GLenum>(m_read_buffer));
  if (m_read_framebuffer != 0) gl.BindFramebuffer(kReadFramebuffer, m_read_framebuffer);
  // A caller's buffer bound by read_into_buffer or map is replaced even when the saved binding was
  // 0.
  if (m_pack_buffer != 0 || m_own_buffer_bound) {
    gl.BindBuffer(kPixelPackBuffer, static_cast<GLuint>(m_pack_buffer));
  }
}

void readback_scope::read(int x, int y, int width, int rows, void* buffer) const {
  gl.ReadPixels(x, y, width, rows, kBgra, GL_UNSIGNED_BYTE, buffer);
}

void readback_scope::read_into_buffer(GLuint buffer, size_t* capacity, size_t bytes, int width,
                                      int rows) {
  gl.BindBuffer(kPixelPackBuffer, buffer);
  m_own_buffer_bound = true;
  // Storage is reallocated only on a size change, for example 640x480 BGRA needs 1228800 bytes;
  // otherwise the existing storage is reused.
  if (*capacity != bytes) {
    gl.BufferData(kPixelPackBuffer, static_cast<ptrdiff_t>(bytes), nullptr, kStreamRead);
    *capacity = bytes;
  }
  // The null pointer is offset 0 into the bound pack buffer.
  gl.ReadPixels(0, 0, width, rows, kBgra, GL_UNSIGNED_BYTE, nullptr);
}

const void* readback_scope::map(GLuint buffer) {
  gl.BindBuffer(kPixelPackBuffer, buffer);
  m_own_buffer_bound = true;
  return gl.MapBuffer(kPixelPackBuffer, kReadOnly);
}

void readback_scope::unmap() { gl.UnmapBuffer(kPixelPackBuffer); }
