/*
 * Resolves, once at start-up, the GL and GLX functions the core calls itself into the global gl
 * table, using the glXGetProcAddressARB from the real_gl set the front supplies. resolve_gl_api
 * first stores that set, since every lookup goes through it, then fills each pointer. The GL 1.1
 * and GLX pointers are required, while the buffer-object, framebuffer and fence pointers may stay
 * null.
 */
#include "overload/core/gl_api.h"

#include <cstdio>

#include "common/log.h"

static const zyk::log vlog("overload.gl_api");

gl_api gl;
zyk_real_gl real_gl;

namespace {

// Looks one name up and reports whether the caller may go on. It returns true when the name is
// found or the function is optional, so a missing optional function leaves its pointer null
// without a message.
template <typename Fn>
bool resolve(Fn& out, const char* name, bool required) {
  out = reinterpret_cast<Fn>(real_gl.glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
  if (!out && required) vlog.always("HBQ: the system OpenGL library lacks %s\n", name);
  return out || !required;
}

}  // namespace

bool resolve_gl_api(const zyk_real_gl& real) {
  // Must come first, because resolve reads real_gl.glXGetProcAddressARB.
  real_gl = real;
  bool ok = true;
  // Using &= rather than && keeps resolving after a failure, so every missing required function
  // gets its own line, not only the first.
  ok &= resolve(gl.ReadPixels, "glReadPixels", true);
  ok &= resolve(gl.DrawPixels, "glDrawPixels", true);
  ok &= resolve(gl.CopyPixels, "glCopyPixels", true);
  ok &= resolve(gl.PixelStorei, "glPixelStorei", true);
  ok &= resolve(gl.GetIntegerv, "glGetIntegerv", true);
  ok &= resolve(gl.GetString, "glGetString", true);
  ok &= resolve(gl.Viewport, "glViewport", true);
  ok &= resolve(gl.Ortho, "glOrtho", true);
  ok &= resolve(gl.MatrixMode, "glMatrixMode", true);
  ok &= resolve(gl.LoadIdentity, "glLoadIdentity", true);
  ok &= resolve(gl.PushMatrix, "glPushMatrix", true);
  ok &= resolve(gl.PopMatrix, "glPopMatrix", true);
  ok &= resolve(gl.PushAttrib, "glPushAttrib", true);
  ok &= resolve(gl.PopAttrib, "glPopAttrib", true);
  ok &= resolve(gl.IsEnabled, "glIsEnabled", true);
  ok &= resolve(gl.Enable, "glEnable", true);
  ok &= resolve(gl.Disable, "glDisable", true);
  ok &= resolve(gl.ShadeModel, "glShadeModel", true);
  ok &= resolve(gl.RasterPos2i, "glRasterPos2i", true);
  // Optional from here through glDeleteSync, so users must test these pointers for null.
  ok &= resolve(gl.BindBuffer, "glBindBuffer", false);
  ok &= resolve(gl.BindFramebuffer, "glBindFramebuffer", false);
  ok &= resolve(gl.GenBuffers, "glGenBuffers", false);
  ok &= resolve(gl.DeleteBuffers, "glDeleteBuffers", false);
  ok &= resolve(gl.IsBuffer, "glIsBuffer", false);
  ok &= resolve(gl.BufferData, "glBufferData", false);
  ok &= resolve(gl.MapBuffer, "glMapBuffer", false);
  ok &= resolve(gl.UnmapBuffer, "glUnmapBuffer", false);
  ok &= resolve(gl.FenceSync, "glFenceSync", false);
  ok &= resolve(gl.ClientWaitSync, "glClientWaitSync", false);
  ok &= resolve(gl.DeleteSync, "glDeleteSync", false);
  ok &= resolve(gl.GetCurrentDisplay, "glXGetCurrentDisplay", true);
  ok &= resolve(gl.GetCurrentDrawable, "glXGetCurrentDrawable", true);
  ok &= resolve(gl.GetCurrentReadDrawable, "glXGetCurrentReadDrawable", true);
  ok &= resolve(gl.GetCurrentContext, "glXGetCurrentContext", true);
  ok &= resolve(gl.QueryContext, "glXQueryContext", true);
  ok &= resolve(gl.ChooseFBConfig, "glXChooseFBConfig", true);
  ok &= resolve(gl.CreateNewContext, "glXCreateNewContext", true);
  ok &= resolve(gl.GetFBConfigAttrib, "glXGetFBConfigAttrib", true);
  ok &= resolve(gl.CreatePbuffer, "glXCreatePbuffer", true);
  ok &= resolve(gl.DestroyPbuffer, "glXDestroyPbuffer", true);
  ok &= resolve(gl.DestroyContext, "glXDestroyContext", true);
  ok &= resolve(gl.IsDirect, "glXIsDirect", true);
  return ok;
}
