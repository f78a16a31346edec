// gltest: a GL program with known pixels (pattern.h), for end-to-end tests of the interceptor.
//
//   gltest [--form direct|procaddr|dlopen|glxwindow|core] [--windows N] [--thread] [--front]
//          [--frames N] [--delay-ms D] [--hold-ms H | --hold-until-stdin-closes] [--forever]
//          [--resize-every N --sizes WxH,WxH,...] [--dump DIR] [--dense [--dense-size WxH]]
//          [--report-fps] [--on-expose]
//
// With --hold-ms, "holding" is printed on the standard output after the last frame.
// --hold-until-stdin-closes prints it too and then, making no GL call, waits until its standard
// input reaches end of file: a test that has seen what it waits for then ends the program.
// --resize-every resizes the (first) window to the next of --sizes after every N frames and
// draws on only once the server reports the new size, as a program following its window does.
// --dump writes each frame's back buffer as the program itself reads it (glReadPixels, BGRA,
// bottom row first; pixels outside what it could read stay 0) to DIR/<frame>: two 32-bit
// native integers, width and height, then the pixels.
//
// --on-expose draws (the first) window only when the server exposes it, as programs that redraw
// only when asked do, for ever; each frame drawn prints "frame F drawn WxH" on the standard
// output.
//
// Forms are the ways applications reach GL: direct calls, glXGetProcAddressARB, dlopen + dlsym,
// glXCreateWindow + glXMakeContextCurrent, and a core-profile context that keeps a framebuffer
// object bound for reading, a pixel-pack buffer bound and non-default pack state (checked
// unchanged after every swap, with no GL error raised; every form checks its pack alignment and
// GL errors). --front draws into GL_FRONT and ends each frame with glDrawBuffer(GL_BACK)
// instead of a swap. --thread renders each window on a thread of its own. --dense makes window 0
// fill a 1920x1080 screen with a high-detail picture (dense_picture.h) that moves every frame, the
// hard case for the codecs (benchmarks); not with --form core, as it draws with glDrawPixels.
// --dense-size makes that window smaller, showing a part of the same picture. --report-fps prints
// window 0's frame rate every 5 seconds on the standard output, in glxgears' words (benchmarks).
// Exit status: 0, or 3 when a self-check failed, 2 for a set-up failure.
#include <X11/Xlib.h>
#include <GL/gl.h>
#include <GL/glx.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/gltest/dense_picture.h"
#include "tools/gltest/pattern.h"

namespace {

typedef GLXContext (*CreateContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

// Every GL and GLX function gltest calls, reached the way the chosen form reaches them.
struct gl_table {
  XVisualInfo* (*ChooseVisual)(Display*, int, int*);
  GLXContext (*CreateContext)(Display*, XVisualInfo*, GLXContext, Bool);
  Bool (*MakeCurrent)(Display*, GLXDrawable, GLXContext);
  Bool (*MakeContextCurrent)(Display*, GLXDrawable, GLXDrawable, GLXContext);
  void (*SwapBuffers)(Display*, GLXDrawable);
  GLXFBConfig* (*ChooseFBConfig)(Display*, int, const int*, int*);
  XVisualInfo* (*GetVisualFromFBConfig)(Display*, GLXFBConfig);
  GLXWindow (*CreateWindow)(Display*, GLXFBConfig, Window, const int*);
  GLXContext (*CreateNewContext)(Display*, GLXFBConfig, int, GLXContext, Bool);
  void* (*GetProcAddressARB)(const GLubyte*);
  void (*ClearColor)(GLclampf, GLclampf, GLclampf, GLclampf);
  void (*Clear)(GLbitfield);
  void (*Scissor)(GLint, GLint, GLsizei, GLsizei);
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*DrawBuffer)(GLenum);
  void (*Flush)();
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*GetIntegerv)(GLenum, GLint*);
  GLenum (*GetError)();
  void (*PixelStorei)(GLenum, GLint);
  void (*GenFramebuffers)(GLsizei, GLuint*);
  void (*BindFramebuffer)(GLenum, GLuint);
  void (*GenRenderbuffers)(GLsizei, GLuint*);
  void (*BindRenderbuffer)(GLenum, GLuint);
  void (*RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei);
  void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
  void (*GenBuffers)(GLsizei, GLuint*);
  void (*BindBuffer)(GLenum, GLuint);
  void (*BufferData)(GLenum, ptrdiff_t, const void*, GLenum);
  void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
  void (*RasterPos2f)(GLfloat, GLfloat);
  void (*DrawPixels)(GLsizei, GLsizei, GLenum, GLenum, const void*);
};

struct size {
  int width, height;
};

struct options {
  std::string form = "direct";
  int windows = 1;
  bool thread = false;
  bool front = false;
  int frames = 60;
  int delay_ms = 20;
  int hold_ms = 0;
  bool hold_until_eof = false;
  bool forever = false;
  int resize_every = 0;
  std::vector<size> sizes;
  std::string dump;
  bool dense = false;
  size dense_size{gltest::kDenseWidth, gltest::kDenseHeight};
  bool report_fps = false;
  bool on_expose = false;
};

gl_table g;
options g_opt;

template <typename Fn>
void set(Fn& out, void* fn, const char* name) {
  if (!fn) {
    fprintf(stderr, "gltest: %s not found\n", name);
    exit(2);
  }
  out = reinterpret_cast<Fn>(fn);
}

// Resolves the table by symbol lookup on handle (dlopen form) or through glXGetProcAddressARB.
void resolve(void* (*lookup)(const char*)) {
#define R(field, name) set(g.field, lookup(name), name)
  R(ChooseVisual, "glXChooseVisual");
  R(CreateContext, "glXCreateContext");
  R(MakeCurrent, "glXMakeCurrent");
  R(MakeContextCurrent, "glXMakeContextCurrent");
  R(SwapBuffers, "glXSwapBuffers");
  R(ChooseFBConfig, "glXChooseFBConfig");
  R(GetVisualFromFBConfig, "glXGetVisualFromFBConfig");
  R(CreateWindow, "glXCreateWindow");
  R(CreateNewContext, "glXCreateNewContext");
  R(GetProcAddressARB, "glXGetProcAddressARB");
  R(ClearColor, "glClearColor");
  R(Clear, "glClear");
  R(Scissor, "glScissor");
  R(Enable, "glEnable");
  R(Disable, "glDisable");
  R(DrawBuffer, "glDrawBuffer");
  R(Flush, "glFlush");
  R(Viewport, "glViewport");
  R(GetIntegerv, "glGetIntegerv");
  R(GetError, "glGetError");
  R(PixelStorei, "glPixelStorei");
  R(GenFramebuffers, "glGenFramebuffers");
  R(BindFramebuffer, "glBindFramebuffer");
  R(GenRenderbuffers, "glGenRenderbuffers");
  R(BindRenderbuffer, "glBindRenderbuffer");
  R(RenderbufferStorage, "glRenderbufferStorage");
  R(FramebufferRenderbuffer, "glFramebufferRenderbuffer");
  R(GenBuffers, "glGenBuffers");
  R(BindBuffer, "glBindBuffer");
  R(BufferData, "glBufferData");
  R(ReadPixels, "glReadPixels");
  R(RasterPos2f, "glRasterPos2f");
  R(DrawPixels, "glDrawPixels");
#undef R
}

void* g_gl_handle = nullptr;
void* by_dlsym(const char* name) { return dlsym(g_gl_handle, name); }
void* by_proc_address(const char* name) {
  return g.GetProcAddressARB(reinterpret_cast<const GLubyte*>(name));
}

void resolve_table() {
#ifdef GLTEST_NO_GL_LINK
  if (g_opt.form != "dlopen") {
    fprintf(stderr, "gltest: this build knows only --form dlopen\n");
    exit(2);
  }
#endif
  if (g_opt.form == "dlopen") {
    g_gl_handle = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!g_gl_handle) {
      fprintf(stderr, "gltest: %s\n", dlerror());
      exit(2);
    }
    resolve(by_dlsym);
    return;
  }
#ifndef GLTEST_NO_GL_LINK
  if (g_opt.form == "procaddr") {
    g.GetProcAddressARB = reinterpret_cast<void* (*)(const GLubyte*)>(&glXGetProcAddressARB);
    resolve(by_proc_address);
    return;
  }
  // Direct calls: the addresses the program's own link resolved.
  resolve([](const char* name) -> void* {
    static const struct {
      const char* name;
      void* fn;
    } direct[] = {
#define D(fn) {#fn, reinterpret_cast<void*>(&fn)}
        D(glXChooseVisual), D(glXCreateContext), D(glXMakeCurrent), D(glXMakeContextCurrent),
        D(glXSwapBuffers), D(glXChooseFBConfig), D(glXGetVisualFromFBConfig), D(glXCreateWindow),
        D(glXCreateNewContext), D(glXGetProcAddressARB), D(glClearColor), D(glClear),
        D(glScissor), D(glEnable), D(glDisable), D(glDrawBuffer), D(glFlush), D(glViewport),
        D(glGetIntegerv), D(glGetError), D(glPixelStorei), D(glReadPixels),
        D(glRasterPos2f), D(glDrawPixels),
#undef D
    };
    for (const auto& d : direct) {
      if (strcmp(d.name, name) == 0) return d.fn;
    }
    // Framebuffer objects are not GL 1.1: every program reaches them by address.
    return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
  });
#endif
}

void draw_frame(int w, int f, int width, int height) {
  auto clear = [](int x, int y, int cw, int ch, gltest::rgb c) {
    g.Scissor(x, y, cw, ch);
    g.ClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
    g.Clear(GL_COLOR_BUFFER_BIT);
  };
  g.Enable(GL_SCISSOR_TEST);
  const int q = width / 4, half = height / 2;
  clear(0, 0, q, height, gltest::pattern(w, f, 0, 0, width, height));
  clear(q, 0, width - q, half, gltest::pattern(w, f, q, 0, width, height));
  clear(q, half, width - q, height - half, gltest::pattern(w, f, q, half, width, height));
  g.Disable(GL_SCISSOR_TEST);
}

// The window's part of the larger picture at this frame's offset, chosen by unpack state; that is
// put back at once, so the capture at the swap meets the program's usual pixel-store state.
// Counts window 0's frames and prints their rate every 5 seconds, as glxgears does.
class fps_report {
 public:
  void frame_done() {
    ++m_frames;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    if (seconds < 5.0) return;
    printf("%d frames in %.1f seconds = %.3f FPS\n", m_frames, seconds, m_frames / seconds);
    fflush(stdout);
    m_frames = 0;
    m_start = now;
  }

 private:
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  int m_frames = 0;
};

void draw_dense_frame(const std::vector<uint32_t>& picture, int f, int width, int height) {
  const gltest::dense_offset at = gltest::dense_offset_at(f);
  g.PixelStorei(GL_UNPACK_ROW_LENGTH, gltest::kDensePictureWidth);
  g.PixelStorei(GL_UNPACK_SKIP_PIXELS, at.x);
  g.PixelStorei(GL_UNPACK_SKIP_ROWS, at.y);
  g.RasterPos2f(-1.0f, -1.0f);
  g.DrawPixels(width, height, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
  g.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  g.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  g.PixelStorei(GL_UNPACK_SKIP_ROWS, 0);
}

// The core form's state that the capture must leave alone.
struct app_state {
  GLint read_fbo, pack_buffer, pack_alignment, pack_row_length, pack_skip_rows;
  bool operator==(const app_state&) const = default;
};

app_state read_app_state() {
  app_state s{};
  g.GetIntegerv(0x8CAA /* GL_READ_FRAMEBUFFER_BINDING */, &s.read_fbo);
  g.GetIntegerv(0x88ED /* GL_PIXEL_PACK_BUFFER_BINDING */, &s.pack_buffer);
  g.GetIntegerv(GL_PACK_ALIGNMENT, &s.pack_alignment);
  g.GetIntegerv(GL_PACK_ROW_LENGTH, &s.pack_row_length);
  g.GetIntegerv(GL_PACK_SKIP_ROWS, &s.pack_skip_rows);
  return s;
}

struct window_setup {
  Window window = 0;
  GLXDrawable drawable = 0;
  GLXContext context = nullptr;
};

Window make_x_window(Display* dpy, XVisualInfo* vi, int w) {
  Window root = RootWindow(dpy, vi->screen);
  XSetWindowAttributes attrs{};
  attrs.colormap = XCreateColormap(dpy, root, vi->visual, AllocNone);
  attrs.event_mask = StructureNotifyMask | (g_opt.on_expose ? ExposureMask : 0);
  const bool dense = g_opt.dense && w == 0;
  Window win = XCreateWindow(dpy, root, dense ? 0 : gltest::window_x(w),
                             dense ? 0 : gltest::window_y(w),
                             dense ? g_opt.dense_size.width : gltest::window_width(w),
                             dense ? g_opt.dense_size.height : gltest::window_height(w), 0,
                             vi->depth, InputOutput, vi->visual, CWColormap | CWEventMask, &attrs);
  char title[32];
  snprintf(title, sizeof title, "gltest %d", w);
  XStoreName(dpy, win, title);
  XMapWindow(dpy, win);
  XEvent ev;
  do XNextEvent(dpy, &ev);
  while (ev.type != MapNotify || ev.xmap.window != win);
  return win;
}

window_setup set_up_window(Display* dpy, int w) {
  window_setup s;
  const int screen = DefaultScreen(dpy);
  if (g_opt.form == "glxwindow" || g_opt.form == "core") {
    const int wanted[] = {GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                          GLX_BLUE_SIZE, 8, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, None};
    int count = 0;
    GLXFBConfig* configs = g.ChooseFBConfig(dpy, screen, wanted, &count);
    if (!configs || count == 0) exit(2);
    XVisualInfo* vi = g.GetVisualFromFBConfig(dpy, configs[0]);
    s.window = make_x_window(dpy, vi, w);
    if (g_opt.form == "core") {
      auto create = reinterpret_cast<CreateContextAttribs>(
          by_proc_address("glXCreateContextAttribsARB"));
      const int attribs[] = {0x2091 /* MAJOR */, 3, 0x2092 /* MINOR */, 3,
                             0x9126 /* PROFILE_MASK */, 0x1 /* CORE */, None};
      s.context = create ? create(dpy, configs[0], nullptr, True, attribs) : nullptr;
      s.drawable = s.window;
    } else {
      s.drawable = g.CreateWindow(dpy, configs[0], s.window, nullptr);
      s.context = g.CreateNewContext(dpy, configs[0], GLX_RGBA_TYPE, nullptr, True);
    }
  } else {
    int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                   GLX_BLUE_SIZE, 8, None};
    XVisualInfo* vi = g.ChooseVisual(dpy, screen, attrs);
    if (!vi) exit(2);
    s.window = make_x_window(dpy, vi, w);
    s.drawable = s.window;
    s.context = g.CreateContext(dpy, vi, nullptr, True);
  }
  if (!s.context) {
    fprintf(stderr, "gltest: no context\n");
    exit(2);
  }
  return s;
}

// Resizes the window and waits until the server has done it.
void resize_window(Display* dpy, Window window, size to) {
  XResizeWindow(dpy, window, unsigned(to.width), unsigned(to.height));
  XEvent ev;
  do XWindowEvent(dpy, window, StructureNotifyMask, &ev);
  while (ev.type != ConfigureNotify || ev.xconfigure.width != to.width ||
         ev.xconfigure.height != to.height);
}

// The back buffer as the program reads it, to g_opt.dump/<f>.
bool dump_frame(int f, int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, 0);
  g.ReadPixels(0, 0, width, height, 0x80E1 /* GL_BGRA */, GL_UNSIGNED_BYTE, pixels.data());
  const std::string path = g_opt.dump + "/" + std::to_string(f);
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  const int32_t header[2] = {width, height};
  const bool ok = fwrite(header, sizeof header, 1, out) == 1 &&
                  fwrite(pixels.data(), pixels.size(), 1, out) == 1;
  return fclose(out) == 0 && ok;
}

// A frame for each Expose (the last of a series), at the window's size of the moment.
int render_on_expose(Display* dpy, window_setup s) {
  int width = gltest::window_width(0), height = gltest::window_height(0);
  g.Viewport(0, 0, width, height);
  for (int f = 1;; ) {
    XEvent ev;
    XWindowEvent(dpy, s.window, StructureNotifyMask | ExposureMask, &ev);
    if (ev.type == ConfigureNotify) {
      width = ev.xconfigure.width;
      height = ev.xconfigure.height;
      g.Viewport(0, 0, width, height);
    }
    if (ev.type != Expose || ev.xexpose.count != 0) continue;
    draw_frame(0, f, width, height);
    g.SwapBuffers(dpy, s.drawable);
    printf("frame %d drawn %dx%d\n", f++, width, height);
    fflush(stdout);
  }
}

int render_window(Display* dpy, window_setup s, int w) {
  const bool ok = g_opt.form == "glxwindow" || g_opt.form == "core"
                      ? g.MakeContextCurrent(dpy, s.drawable, s.drawable, s.context)
                      : g.MakeCurrent(dpy, s.drawable, s.context);
  if (!ok) return 2;
  if (g_opt.on_expose && w == 0) return render_on_expose(dpy, s);
  const bool dense = g_opt.dense && w == 0;
  int width = dense ? g_opt.dense_size.width : gltest::window_width(w);
  int height = dense ? g_opt.dense_size.height : gltest::window_height(w);
  g.Viewport(0, 0, width, height);
  const std::vector<uint32_t> picture = dense ? gltest::dense_picture() : std::vector<uint32_t>{};
  size_t next_size = 0;
  app_state expected{};
  if (g_opt.form == "core") {
    GLuint fbo = 0, rb = 0;
    g.GenFramebuffers(1, &fbo);
    g.GenRenderbuffers(1, &rb);
    g.BindRenderbuffer(0x8D41 /* GL_RENDERBUFFER */, rb);
    g.RenderbufferStorage(0x8D41, GL_RGBA8, 16, 16);
    g.BindFramebuffer(0x8CA8 /* GL_READ_FRAMEBUFFER */, fbo);
    g.FramebufferRenderbuffer(0x8CA8, 0x8CE0 /* COLOR_ATTACHMENT0 */, 0x8D41, rb);
    GLuint pack = 0;
    g.GenBuffers(1, &pack);
    g.BindBuffer(0x88EB /* GL_PIXEL_PACK_BUFFER */, pack);
    g.BufferData(0x88EB, 4096, nullptr, 0x88E1 /* GL_STREAM_READ */);
    g.PixelStorei(GL_PACK_ALIGNMENT, 8);
    g.PixelStorei(GL_PACK_ROW_LENGTH, 333);
    g.PixelStorei(GL_PACK_SKIP_ROWS, 3);
  } else {
    g.PixelStorei(GL_PACK_ALIGNMENT, 2);
  }
  expected = read_app_state();
  if (g.GetError() != GL_NO_ERROR) return 2;
  fps_report fps;
  for (int f = 1; g_opt.forever || f <= g_opt.frames; ++f) {
    if (g_opt.front) g.DrawBuffer(GL_FRONT);
    if (dense) {
      draw_dense_frame(picture, f, width, height);
    } else {
      draw_frame(w, f, width, height);
    }
    if (!g_opt.dump.empty() && !dump_frame(f, width, height)) return 2;
    if (g_opt.front) {
      g.Flush();
      g.DrawBuffer(GL_BACK);
    } else {
      g.SwapBuffers(dpy, s.drawable);
    }
    if (g.GetError() != GL_NO_ERROR || !(read_app_state() == expected)) {
      fprintf(stderr, "gltest: the capture changed the application's GL state\n");
      return 3;
    }
    if (g_opt.report_fps && w == 0) fps.frame_done();
    std::this_thread::sleep_for(std::chrono::milliseconds(g_opt.delay_ms));
    if (w == 0 && g_opt.resize_every > 0 && f % g_opt.resize_every == 0 &&
        next_size < g_opt.sizes.size()) {
      const size to = g_opt.sizes[next_size++];
      resize_window(dpy, s.window, to);
      width = to.width;
      height = to.height;
      g.Viewport(0, 0, width, height);
    }
  }
  return 0;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--form") o.form = next();
    else if (a == "--windows") o.windows = atoi(next());
    else if (a == "--thread") o.thread = true;
    else if (a == "--front") o.front = true;
    else if (a == "--frames") o.frames = atoi(next());
    else if (a == "--delay-ms") o.delay_ms = atoi(next());
    else if (a == "--hold-ms") o.hold_ms = atoi(next());
    else if (a == "--hold-until-stdin-closes") o.hold_until_eof = true;
    else if (a == "--forever") o.forever = true;
    else if (a == "--resize-every") o.resize_every = atoi(next());
    else if (a == "--dump") o.dump = next();
    else if (a == "--dense") o.dense = true;
    else if (a == "--report-fps") o.report_fps = true;
    else if (a == "--on-expose") o.on_expose = true;
    else if (a == "-h" || a == "--help") {
      puts("usage: gltest [--form direct|procaddr|dlopen|glxwindow|core] [--windows N] [--thread] "
           "[--front] [--frames N] [--delay-ms D] [--hold-ms H | --hold-until-stdin-closes] "
           "[--forever] [--resize-every N --sizes WxH,WxH,...] [--dump DIR] [--dense "
           "[--dense-size WxH]] [--report-fps] [--on-expose]");
      exit(0);
    }
    else if (a == "--dense-size") {
      size& z = o.dense_size;
      if (sscanf(next(), "%dx%d", &z.width, &z.height) != 2 || z.width < 1 || z.height < 1 ||
          z.width > gltest::kDenseWidth || z.height > gltest::kDenseHeight) {
        fprintf(stderr, "gltest: bad --dense-size (at most %dx%d)\n", gltest::kDenseWidth,
                gltest::kDenseHeight);
        exit(2);
      }
    }
    else if (a == "--sizes") {
      for (const char* p = next(); *p;) {
        size z{};
        int used = 0;
        if (sscanf(p, "%dx%d%n", &z.width, &z.height, &used) != 2 || z.width < 1 || z.height < 1) {
          fprintf(stderr, "gltest: bad --sizes\n");
          exit(2);
        }
        o.sizes.push_back(z);
        p += used;
        if (*p == ',') ++p;
      }
    }
    else {
      fprintf(stderr, "gltest: unknown argument %s\n", a.c_str());
      exit(2);
    }
  }
  if (o.windows < 1 || o.windows > gltest::kMaxWindows) o.windows = 1;
  if (o.dense && o.form == "core") {
    fprintf(stderr, "gltest: --dense draws with glDrawPixels, which a core profile lacks\n");
    exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  g_opt = parse(argc, argv);
  if (g_opt.thread) XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fprintf(stderr, "gltest: cannot open display\n");
    return 2;
  }
  resolve_table();
  std::vector<window_setup> windows;
  for (int w = 0; w < g_opt.windows; ++w) windows.push_back(set_up_window(dpy, w));

  int status = 0;
  if (g_opt.thread) {
    std::vector<int> results(windows.size(), 0);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < windows.size(); ++w) {
      threads.emplace_back([&, w] { results[w] = render_window(dpy, windows[w], int(w)); });
    }
    for (auto& t : threads) t.join();
    for (int r : results) status = status ? status : r;
  } else {
    // One thread takes the windows in turn, one make-current each.
    for (size_t w = 0; w < windows.size() && status == 0; ++w) {
      status = render_window(dpy, windows[w], int(w));
    }
  }
  if (g_opt.hold_ms > 0 || g_opt.hold_until_eof) {
    printf("holding\n");  // tests look at the windows now
    fflush(stdout);
  }
  if (g_opt.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_opt.hold_ms));
  if (g_opt.hold_until_eof) {
    char byte;
    for (;;) {
      const ssize_t n = read(0, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  fflush(stdout);
  _exit(status);  // no GL teardown: the process ends here
}
