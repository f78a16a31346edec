#include "tools/pluginhost/x_view.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace {

// An X error (the window closed under us, say) is printed and otherwise ignored: showing the
// frames is a convenience, the host goes on without it.
int on_x_error(Display*, XErrorEvent* e) {
  fprintf(stderr, "hbq_host: X error %d on request %d\n", e->error_code, e->request_code);
  return 0;
}

}  // namespace

x_view::~x_view() {
  if (m_display) XCloseDisplay(m_display);
}

bool x_view::open(int width, int height) {
  m_display = XOpenDisplay(nullptr);
  if (!m_display) {
    fputs("hbq_host: --window: cannot open the display (DISPLAY)\n", stderr);
    return false;
  }
  XSetErrorHandler(on_x_error);
  const int screen = DefaultScreen(m_display);
  XVisualInfo want{};
  if (!XMatchVisualInfo(m_display, screen, 24, TrueColor, &want) ||
      DefaultDepth(m_display, screen) != 24) {
    fputs("hbq_host: --window: the display has no 24-bit true-colour default visual\n", stderr);
    XCloseDisplay(m_display);
    m_display = nullptr;
    return false;
  }
  m_width = width;
  m_height = height;
  m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, unsigned(width),
                                 unsigned(height), 0, 0, BlackPixel(m_display, screen));
  XStoreName(m_display, m_window, "hbq_host");
  XMapWindow(m_display, m_window);
  XFlush(m_display);
  return true;
}

void x_view::show(const std::vector<uint32_t>& pixels) {
  if (!m_display || pixels.size() < size_t(m_width) * size_t(m_height)) return;
  const int screen = DefaultScreen(m_display);
  // XImage does not own the pixels here: data goes back to nullptr before it is destroyed.
  XImage* image = XCreateImage(m_display, DefaultVisual(m_display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pixels.data())),
                               unsigned(m_width), unsigned(m_height), 32, m_width * 4);
  if (!image) return;
  XPutImage(m_display, m_window, DefaultGC(m_display, screen), image, 0, 0, 0, 0,
            unsigned(m_width), unsigned(m_height));
  image->data = nullptr;
  XDestroyImage(image);
  XFlush(m_display);
  while (XPending(m_display)) {  // nothing is asked for; keep the queue empty
    XEvent e;
    XNextEvent(m_display, &e);
  }
}
