#include "overload/core/host_redraw.h"

#include <cstdlib>

#include "common/log.h"
#include "overload/core/gl_api.h"

static const zyk::log vlog("overload.host_redraw");

namespace {

constexpr GLenum kBgra = 0x80E1;

// A context of the application's FBConfig, so that it can be made current on its window.
GLXContext make_redraw_context(const thread_gl_state& state) {
  int config_id = 0, screen = 0;
  gl.QueryContext(state.display, state.current_context, GLX_FBCONFIG_ID, &config_id);
  gl.QueryContext(state.display, state.current_context, GLX_SCREEN, &screen);
  const int wanted[] = {GLX_FBCONFIG_ID, config_id, None};
  int count = 0;
  GLXFBConfig* configs = gl.ChooseFBConfig(state.display, screen, wanted, &count);
  GLXContext context = nullptr;
  if (configs && count > 0) {
    context = gl.CreateNewContext(state.display, configs[0], GLX_RGBA_TYPE, nullptr, True);
  }
  free(configs);  // what XFree does
  return context;
}

// Pushes all attribute groups and both matrices, with a 2x2 viewport and the raster position at
// the window's origin; depth test and blending off while it lives.
struct legacy_state_scope {
  GLboolean depth, blend;
  legacy_state_scope() {
    gl.PushAttrib(0xFFFFF);
    gl.MatrixMode(GL_PROJECTION);
    gl.PushMatrix();
    gl.LoadIdentity();
    gl.MatrixMode(GL_MODELVIEW);
    gl.PushMatrix();
    gl.LoadIdentity();
    gl.Viewport(0, 0, 2, 2);
    gl.RasterPos2i(-1, -1);
    depth = gl.IsEnabled(GL_DEPTH_TEST);
    blend = gl.IsEnabled(GL_BLEND);
    if (depth) gl.Disable(GL_DEPTH_TEST);
    if (blend) gl.Disable(GL_BLEND);
  }
  ~legacy_state_scope() {
    if (depth) gl.Enable(GL_DEPTH_TEST);
    if (blend) gl.Enable(GL_BLEND);
    gl.MatrixMode(GL_PROJECTION);
    gl.PopMatrix();
    gl.MatrixMode(GL_MODELVIEW);
    gl.PopMatrix();
    gl.PopAttrib();  // also restores the read and draw buffers
  }
};

// In the redraw context (a compatibility context of our own).
void copy_back_to_front(int width, int height) {
  legacy_state_scope hold;
  real_gl.glReadBuffer(GL_BACK);
  real_gl.glDrawBuffer(GL_FRONT);
  gl.CopyPixels(0, 0, width, height, GL_COLOR);
}

}  // namespace

void host_redraw_stripe(thread_gl_state& state, gl_window& record, const void* buffer, int rows,
                        int y, bool last) {
  if (!record.host_redraw_context) record.host_redraw_context = make_redraw_context(state);
  if (!record.host_redraw_context) {
    if (vlog.first_time()) {
      vlog.always("HBQ: no context for host redraw; the host window is not redrawn\n");
    }
    return;
  }
  const int width = record.rect.w, height = record.rect.h;
  real_gl.glXMakeContextCurrent(state.display, state.draw, state.draw, record.host_redraw_context);
  gl.ShadeModel(GL_FLAT);
  gl.Disable(GL_DEPTH_TEST);
  gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.Viewport(0, 0, width - 1, height - 1);
  gl.MatrixMode(GL_PROJECTION);
  gl.LoadIdentity();
  gl.Ortho(0, width - 1, 0, height - 1, -100.0, 100.0);
  gl.MatrixMode(GL_MODELVIEW);
  gl.LoadIdentity();
  gl.RasterPos2i(0, y);
  gl.DrawPixels(width, rows, kBgra, GL_UNSIGNED_BYTE, buffer);
  if (last) {
    copy_back_to_front(width, height);
    real_gl.glFlush();  // front-buffer drawing reaches the window on a flush
  }
  real_gl.glXMakeContextCurrent(state.display, state.draw, state.read, state.current_context);
}
