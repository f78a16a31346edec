// An Xvfb of the test's own on a free display (-displayfd), with an open connection; stopped by
// pid. Header-only, shared by remoteseat's tests.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/xvfb_start.h"

class xvfb_server {
 public:
  // screen: Xvfb's "-screen 0" value, e.g. "1280x1024x24".
  explicit xvfb_server(const char* screen = "1280x1024x24") {
    const auto x = zyk::test::start_xvfb({"-screen", "0", screen, "-nolisten", "tcp"});
    m_pid = x.pid;
    if (x.display.empty()) return;
    m_name = x.display;
    m_dpy = XOpenDisplay(m_name.c_str());
  }
  ~xvfb_server() {
    if (m_dpy) XCloseDisplay(m_dpy);
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  xvfb_server(const xvfb_server&) = delete;
  xvfb_server& operator=(const xvfb_server&) = delete;

  Display* dpy() const { return m_dpy; }
  const std::string& name() const { return m_name; }

  // A mapped window (waits until the server reports it mapped), with optional title and class.
  Window window(Window parent, int x, int y, int w, int h, const char* title = nullptr,
                const char* cls = nullptr, bool override_redirect = false, bool map = true) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect;
    a.event_mask = StructureNotifyMask;
    a.background_pixel = 0;
    const Window win = XCreateWindow(m_dpy, parent ? parent : DefaultRootWindow(m_dpy), x, y,
                                     unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                     CopyFromParent,
                                     CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    if (title) XStoreName(m_dpy, win, title);
    if (cls) {
      XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
      XSetClassHint(m_dpy, win, &hint);
    }
    if (map) {
      XMapWindow(m_dpy, win);
      XEvent e;
      XWindowEvent(m_dpy, win, StructureNotifyMask, &e);
      while (e.type != MapNotify) XWindowEvent(m_dpy, win, StructureNotifyMask, &e);
    }
    XSync(m_dpy, False);
    return win;
  }

 private:
  pid_t m_pid = -1;
  std::string m_name;
  Display* m_dpy = nullptr;
};
