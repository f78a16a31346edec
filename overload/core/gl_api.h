// The GL and GLX functions the core calls itself, resolved once at start-up through the system's
// glXGetProcAddressARB (the core links no GL library), and the system's replaced functions as the
// front bound them. The core never calls a replaced function through its exported name.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

#include "overload/front/core_api.h"

struct gl_api {
  // GL 1.1
  void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
  void (*DrawPixels)(GLsizei, GLsizei, GLenum, GLenum, const void*);
  void (*CopyPixels)(GLint, GLint, GLsizei, GLsizei, GLenum);
  void (*PixelStorei)(GLenum, GLint);
  void (*GetIntegerv)(GLenum, GLint*);
  const GLubyte* (*GetString)(GLenum);
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*Ortho)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble);
  void (*MatrixMode)(GLenum);
  void (*LoadIdentity)();
  void (*PushMatrix)();
  void (*PopMatrix)();
  void (*PushAttrib)(GLbitfield);
  void (*PopAttrib)();
  GLboolean (*IsEnabled)(GLenum);
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*ShadeModel)(GLenum);
  void (*RasterPos2i)(GLint, GLint);
  // Buffer objects and framebuffers (null when the system library lacks them)
  void (*BindBuffer)(GLenum, GLuint);
  void (*BindFramebuffer)(GLenum, GLuint);
  // Pixel-pack buffers for the asynchronous read-back (null when the system library lacks them)
  void (*GenBuffers)(GLsizei, GLuint*);
  void (*DeleteBuffers)(GLsizei, const GLuint*);
  GLboolean (*IsBuffer)(GLuint);
  void (*BufferData)(GLenum, ptrdiff_t, const void*, GLenum);
  void* (*MapBuffer)(GLenum, GLenum);
  GLboolean (*UnmapBuffer)(GLenum);
  // Fences that the read-back worker waits on (null when the system library lacks them)
  GLsync (*FenceSync)(GLenum, GLbitfield);
  GLenum (*ClientWaitSync)(GLsync, GLbitfield, GLuint64);
  void (*DeleteSync)(GLsync);
  // GLX
  Display* (*GetCurrentDisplay)();
  GLXDrawable (*GetCurrentDrawable)();
  GLXDrawable (*GetCurrentReadDrawable)();
  GLXContext (*GetCurrentContext)();
  int (*QueryContext)(Display*, GLXContext, int, int*);
  GLXFBConfig* (*ChooseFBConfig)(Display*, int, const int*, int*);
  GLXContext (*CreateNewContext)(Display*, GLXFBConfig, int, GLXContext, Bool);
  int (*GetFBConfigAttrib)(Display*, GLXFBConfig, int, int*);
  GLXPbuffer (*CreatePbuffer)(Display*, GLXFBConfig, const int*);
  void (*DestroyPbuffer)(Display*, GLXPbuffer);
  void (*DestroyContext)(Display*, GLXContext);
  Bool (*IsDirect)(Display*, GLXContext);
};

// Both filled by start-up before any entry point reaches the core.
extern gl_api gl;
extern zyk_real_gl real_gl;

// Resolves every gl_api pointer; false (with one line) when a GL 1.1 or GLX one is missing.
bool resolve_gl_api(const zyk_real_gl& real);
