#include "overload/core/drawable_size.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "overload/core/gl_api.h"
#include "overload/core/readback.h"
#include "overload/core/x_queries.h"

static const zyk::log vlog("overload.drawable_size");

namespace {

// The pbuffer made with the FBConfig of the current context (so the context can be bound to it);
// kept for the window, replaced when the context's FBConfig changes. 0 when the FBConfig cannot
// make pbuffers.
GLXPbuffer rebind_pbuffer(const thread_gl_state& state, gl_window& record) {
  int config_id = 0, screen = 0;
  gl.QueryContext(state.display, state.current_context, GLX_FBCONFIG_ID, &config_id);
  if (record.rebind_pbuffer && record.rebind_config == config_id) return record.rebind_pbuffer;
  gl.QueryContext(state.display, state.current_context, GLX_SCREEN, &screen);
  const int wanted[] = {GLX_FBCONFIG_ID, config_id, None};
  int count = 0;
  GLXFBConfig* configs = gl.ChooseFBConfig(state.display, screen, wanted, &count);
  int drawable_types = 0;
  GLXPbuffer pbuffer = 0;
  // Asked only of an FBConfig that makes pbuffers, so the request has nothing to refuse.
  if (configs && count > 0 &&
      gl.GetFBConfigAttrib(state.display, configs[0], GLX_DRAWABLE_TYPE, &drawable_types) == 0 &&
      (drawable_types & GLX_PBUFFER_BIT)) {
    const int one_pixel[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
    pbuffer = gl.CreatePbuffer(state.display, configs[0], one_pixel);
  }
  free(configs);  // what XFree does
  if (!pbuffer) return 0;
  if (record.rebind_pbuffer) gl.DestroyPbuffer(state.display, record.rebind_pbuffer);
  record.rebind_pbuffer = pbuffer;
  record.rebind_config = config_id;
  return pbuffer;
}

// Binds the program's context to the pbuffer and back to exactly its drawables.
bool rebind(const thread_gl_state& state, GLXPbuffer pbuffer) {
  real_gl.glXMakeContextCurrent(state.display, pbuffer, pbuffer, state.current_context);
  return real_gl.glXMakeContextCurrent(state.display, state.draw, state.read,
                                       state.current_context);
}

void report_once(const char* text, uint32_t window) {
  if (vlog.first_time()) vlog.always(text, window);
}

}  // namespace

bool buffers_fit(const gl_window& record, int32_t width, int32_t height) {
  return record.buffer_known && record.buffer_w == width && record.buffer_h == height;
}

bool buffers_measured_fit(thread_gl_state& state, gl_window& record, int32_t width,
                          int32_t height) {
  // The 2x2 pixels at the size's top right corner, read twice into different fill values: a
  // read leaves the pixels outside the buffers as they were, so a pixel that reads the same both
  // times lies inside. Only the corner pixel itself may.
  uint32_t zeros[4] = {0, 0, 0, 0};
  uint32_t ones[4] = {~0u, ~0u, ~0u, ~0u};
  {
    readback_scope readback(state);
    readback.read(width - 1, height - 1, 2, 2, zeros);
    readback.read(width - 1, height - 1, 2, 2, ones);
  }
  for (int i = 0; i < 4; ++i) {
    const bool inside = zeros[i] == ones[i];
    if (inside != (i == 0)) return false;
  }
  record.buffer_w = width;
  record.buffer_h = height;
  record.buffer_known = true;
  return true;
}

bool follow_window_size(thread_gl_state& state, gl_window& record, bool fresh_binding) {
  record.buffer_known = false;
  client_rect before{}, after{};
  if (!x_queries::get_client_rect(record.window, &before)) return false;
  if (!fresh_binding) {
    const GLXPbuffer pbuffer = rebind_pbuffer(state, record);
    if (!pbuffer) {
      report_once("HBQ: the GL buffers of window 0x%x cannot follow its size (no pbuffer for "
                  "its FBConfig); frames at another size are not sent\n",
                  record.window);
      return false;
    }
    if (!rebind(state, pbuffer)) {
      report_once("HBQ: window 0x%x: the context could not be bound again\n", record.window);
      return false;
    }
  }
  {
    // The first use of the buffers after the binding sizes them.
    readback_scope readback(state);
    uint32_t pixel = 0;
    readback.read(0, 0, 1, 1, &pixel);
  }
  if (!x_queries::get_client_rect(record.window, &after) || after.w != before.w ||
      after.h != before.h) {
    return false;  // resized meanwhile: the size fetched is not known
  }
  record.buffer_w = before.w;
  record.buffer_h = before.h;
  record.buffer_known = true;
  return true;
}
