// vnc_probe: the e2e chain's eyes. Waits for things to appear and reads pixels back from a
// window of an X server; every wait is bounded and woken by what it waits for.
//
//   vnc_probe free-port COUNT              first of COUNT consecutive free TCP ports (loopback)
//   vnc_probe wait-port PORT SECONDS       until something listens on PORT
//   vnc_probe wait-window DISPLAY CLASS SECONDS
//                                          until a viewable window of WM_CLASS CLASS is mapped;
//                                          prints its id
//   vnc_probe check-gltest DISPLAY WINDOW X Y W H SECONDS MAX_MEAN_ERROR
//                                          until the W x H pixels at X, Y of WINDOW show one whole
//                                          gltest frame of window 0 (exact when MAX_MEAN_ERROR is
//                                          0, else a mean channel error at most that); WINDOW
//                                          "root" reads the root window, SECONDS 0 reads once;
//                                          otherwise two different frames must match
//                                          [FRAME]: until they show gltest frame FRAME (mod 256)
//   vnc_probe check-live DISPLAY WINDOW X Y W H SECONDS
//                                          until the pixels there are mostly drawn and change
//                                          from one reading to the next (an animation arrives)
//   vnc_probe check-same DISPLAY WINDOW DESKTOP X Y W H SECONDS [MAX_MEAN_ERROR]
//                                          until the W x H pixels at X, Y of WINDOW are those of
//                                          the root window of DESKTOP at X, Y (a viewer showing
//                                          the desktop there; mean channel error at most 2, or
//                                          MAX_MEAN_ERROR)
//   vnc_probe window DISPLAY NAME move X Y | resize W H | expose | blacken | unmap | map
//                                          acts on the top-level window named NAME and waits
//                                          until the server has done it (blacken: its
//                                          background becomes black, then it is exposed)
// Exit status 0 when the condition was met, 1 when not in time, 2 for a usage error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tools/gltest/pattern.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Pixels are read again this often while a check waits for its frame.
constexpr auto kReadInterval = std::chrono::milliseconds(50);

int ms_of(double seconds) { return int(seconds * 1000); }

clock_type::time_point deadline_after(double seconds) {
  return clock_type::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int free_port(int count) {
  for (int base = 20000; base + count < 60000; base += count + 1) {
    bool all = true;
    for (int p = base; all && p < base + count; ++p) all = port_free(p);
    if (all) {
      printf("%d\n", base);
      return 0;
    }
  }
  return 1;
}

int wait_port(int port, double seconds) {
  const auto listens = [port] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  // Nothing to be woken by: the port is not ours.
  if (zyk::test::eventually(listens, ms_of(seconds), kReadInterval)) return 0;
  fprintf(stderr, "vnc_probe: nothing listens on port %d after %.0f s\n", port, seconds);
  return 1;
}

bool has_class(Display* dpy, Window w, const char* cls) {
  XClassHint h{};
  if (!XGetClassHint(dpy, w, &h)) return false;
  const bool match = (h.res_class && strcmp(h.res_class, cls) == 0) ||
                     (h.res_name && strcmp(h.res_name, cls) == 0);
  if (h.res_name) XFree(h.res_name);
  if (h.res_class) XFree(h.res_class);
  return match;
}

Window find_class(Display* dpy, Window parent, const char* cls) {
  Window root, up, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, parent, &root, &up, &kids, &n)) return 0;
  for (unsigned i = n; i-- > 0 && !found;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    found = has_class(dpy, kids[i], cls) ? kids[i] : find_class(dpy, kids[i], cls);
  }
  if (kids) XFree(kids);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go meanwhile

// A connection closed when the check is over.
struct connection {
  explicit connection(const char* name) : dpy(XOpenDisplay(name)) {
    if (dpy) XSetErrorHandler(ignore_errors);
  }
  ~connection() {
    if (dpy) XCloseDisplay(dpy);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  Display* dpy;
};

int wait_window(const char* display, const char* cls, double seconds) {
  connection conn(display);
  Display* dpy = conn.dpy;
  if (!dpy) return 1;
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  const auto deadline = deadline_after(seconds);
  for (;;) {
    if (Window w = find_class(dpy, DefaultRootWindow(dpy), cls)) {
      printf("0x%lx\n", w);
      return 0;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) break;
    // Woken by the next window event on the root (a map); a class set later than the map is
    // seen at the next event or after a short while.
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (!XPending(dpy)) poll(&p, 1, int(std::min<int64_t>(left.count(), 250)));
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
  }
  fprintf(stderr, "vnc_probe: no window of class %s on %s after %.0f s\n", cls, display, seconds);
  return 1;
}

struct rgb_image {
  int w = 0, h = 0;
  std::vector<gltest::rgb> px;
  const gltest::rgb& at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

bool read_rect(Display* dpy, Window win, int x, int y, int w, int h, rgb_image* out) {
  XImage* img = XGetImage(dpy, win, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!img) return false;
  out->w = w;
  out->h = h;
  out->px.resize(size_t(w) * size_t(h));
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      out->px[size_t(j) * size_t(w) + size_t(i)] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    }
  }
  XDestroyImage(img);
  return true;
}

// The mean channel error of the reading against gltest window 0's frame f, the largest one, and
// the share of pixels off by more than 16.
struct match_figures {
  double mean = 1e9;
  int max = 255;
  double off_share = 1;
  int frame = -1;
};

match_figures compare_gltest(const rgb_image& img, int frame) {
  match_figures m;
  m.frame = frame;
  int64_t sum = 0, off = 0;
  m.max = 0;
  for (int j = 0; j < img.h; ++j) {
    for (int i = 0; i < img.w; ++i) {
      const gltest::rgb want = gltest::pattern(0, frame, i, img.h - 1 - j, img.w, img.h);
      const gltest::rgb& got = img.at(i, j);
      const int e[3] = {std::abs(got.r - want.r), std::abs(got.g - want.g),
                        std::abs(got.b - want.b)};
      const int worst = std::max({e[0], e[1], e[2]});
      sum += e[0] + e[1] + e[2];
      m.max = std::max(m.max, worst);
      off += worst > 16;
    }
  }
  const double n = double(img.w) * img.h;
  m.mean = double(sum) / (3 * n);
  m.off_share = double(off) / n;
  return m;
}

int check_gltest(const char* display, Window win, int x, int y, int w, int h, double seconds,
                 double max_mean, int wanted_frame) {
  connection conn(display);
  Display* dpy = conn.dpy;
  if (!dpy) return 1;
  if (win == Window(-1)) win = DefaultRootWindow(dpy);
  const bool once = seconds <= 0;
  const auto start = clock_type::now();
  match_figures best;
  int readings = 0;
  int first_frame = -1;  // a second, different frame shows that frames keep arriving
  const auto matches = [&] {
    rgb_image img;
    if (read_rect(dpy, win, x, y, w, h, &img)) {
      ++readings;
      // The frame number is the red of the lower right part (green of the upper right).
      const int f = img.at(w - 4, h - 4).r;
      best = match_figures{};
      for (int cand : {f, f - 1, f + 1}) {
        const match_figures m = compare_gltest(img, cand);
        if (m.mean < best.mean) best = m;
      }
      const bool ok = max_mean == 0 ? best.max == 0 : best.mean <= max_mean;
      if (ok && first_frame < 0) first_frame = best.frame;
      const bool wanted = wanted_frame < 0 ? once || best.frame != first_frame
                                           : (best.frame & 255) == (wanted_frame & 255);
      if (ok && wanted) {
        const double s = std::chrono::duration<double>(clock_type::now() - start).count();
        printf("match: frames %d and %d (mod 256) after %.2f s and %d readings; mean channel "
               "error %.3f, largest %d, pixels off by more than 16: %.3f%%\n",
               first_frame, best.frame, s, readings, best.mean, best.max, 100 * best.off_share);
        return true;
      }
    }
    return false;
  };
  // At least one reading: SECONDS 0 checks what is there now.
  if (zyk::test::eventually(matches, ms_of(seconds), kReadInterval)) return 0;
  fprintf(stderr,
          "vnc_probe: no gltest frame at %d,%d %dx%d after %.0f s (%d readings; best frame %d: "
          "mean error %.3f, largest %d)\n",
          x, y, w, h, seconds, readings, best.frame, best.mean, best.max);
  return 1;
}

int check_live(const char* display, Window win, int x, int y, int w, int h, double seconds) {
  connection conn(display);
  Display* dpy = conn.dpy;
  if (!dpy) return 1;
  rgb_image last;
  double drawn = 0;
  const auto live = [&] {
    rgb_image img;
    if (read_rect(dpy, win, x, y, w, h, &img)) {
      int64_t lit = 0, changed = 0;
      for (size_t i = 0; i < img.px.size(); ++i) {
        const gltest::rgb& p = img.px[i];
        lit += p.r > 24 || p.g > 24 || p.b > 24;
        if (!last.px.empty()) changed += !(p == last.px[i]);
      }
      drawn = double(lit) / double(img.px.size());
      // glxgears draws its gears over about a third of its window.
      if (drawn > 0.15 && changed > 100) {
        printf("live: %.1f%% of the pixels drawn, %lld changed since the last reading\n",
               100 * drawn, static_cast<long long>(changed));
        return true;
      }
      last = std::move(img);
    }
    return false;
  };
  if (zyk::test::eventually(live, ms_of(seconds), kReadInterval)) return 0;
  fprintf(stderr, "vnc_probe: nothing live at %d,%d %dx%d after %.0f s (%.1f%% drawn)\n", x, y, w,
          h, seconds, 100 * drawn);
  return 1;
}

int check_same(const char* display, Window win, const char* desktop, int x, int y, int w, int h,
               double seconds, double max_mean) {
  connection viewer(display), shown(desktop);
  if (!viewer.dpy || !shown.dpy) return 1;
  double mean = -1;
  const auto same = [&] {
    rgb_image got, want;
    if (read_rect(viewer.dpy, win, x, y, w, h, &got) &&
        read_rect(shown.dpy, DefaultRootWindow(shown.dpy), x, y, w, h, &want)) {
      int64_t sum = 0;
      for (size_t i = 0; i < got.px.size(); ++i) {
        sum += std::abs(got.px[i].r - want.px[i].r) + std::abs(got.px[i].g - want.px[i].g) +
               std::abs(got.px[i].b - want.px[i].b);
      }
      mean = double(sum) / (3.0 * double(got.px.size()));
      if (mean <= max_mean) {
        printf("same: the window shows the desktop at %d,%d %dx%d (mean channel error %.3f)\n",
               x, y, w, h, mean);
        return true;
      }
    }
    return false;
  };
  if (zyk::test::eventually(same, ms_of(seconds), kReadInterval)) return 0;
  fprintf(stderr,
          "vnc_probe: the window does not show the desktop at %d,%d %dx%d after %.0f s (mean "
          "channel error %.3f)\n",
          x, y, w, h, seconds, mean);
  return 1;
}

Window find_named(Display* dpy, const char* name) {
  Window root, up, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &up, &kids, &n)) return 0;
  for (unsigned i = n; i-- > 0 && !found;) {
    char* title = nullptr;
    if (XFetchName(dpy, kids[i], &title) && title && strcmp(title, name) == 0) found = kids[i];
    if (title) XFree(title);
  }
  if (kids) XFree(kids);
  return found;
}

int window_action(const char* display, const char* name, const std::string& action, int a,
                  int b) {
  connection conn(display);
  Display* dpy = conn.dpy;
  const Window win = dpy ? find_named(dpy, name) : 0;
  if (!win) {
    fprintf(stderr, "vnc_probe: no window named %s on %s\n", name, display);
    return 1;
  }
  XSelectInput(dpy, win, StructureNotifyMask);
  if (action == "move") XMoveWindow(dpy, win, a, b);
  if (action == "resize") XResizeWindow(dpy, win, unsigned(a), unsigned(b));
  if (action == "expose") XClearArea(dpy, win, 0, 0, 0, 0, True);
  if (action == "blacken") {
    XSetWindowBackground(dpy, win, BlackPixel(dpy, DefaultScreen(dpy)));
    XClearArea(dpy, win, 0, 0, 0, 0, True);
  }
  if (action == "unmap") XUnmapWindow(dpy, win);
  if (action == "map") XMapWindow(dpy, win);
  XSync(dpy, False);
  if (action == "expose" || action == "blacken") return 0;
  // The server's word that it is done (the first notice with the state asked for).
  for (;;) {
    XWindowAttributes now{};
    XGetWindowAttributes(dpy, win, &now);
    if (action == "move" && now.x == a && now.y == b) return 0;
    if (action == "resize" && now.width == a && now.height == b) return 0;
    if (action == "unmap" && now.map_state == IsUnmapped) return 0;
    if (action == "map" && now.map_state == IsViewable) return 0;
    XEvent e;
    XWindowEvent(dpy, win, StructureNotifyMask, &e);
  }
}

int usage() {
  fputs("usage: vnc_probe free-port COUNT | wait-port PORT SECONDS | wait-window DISPLAY CLASS "
        "SECONDS | check-gltest DISPLAY WINDOW X Y W H SECONDS MAX_MEAN_ERROR [FRAME] | "
        "check-live DISPLAY WINDOW X Y W H SECONDS | check-same DISPLAY WINDOW DESKTOP X Y W H "
        "SECONDS [MAX_MEAN_ERROR] | window DISPLAY NAME move X Y|resize W H|expose|blacken|unmap|"
        "map\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "free-port" && argc == 3) return free_port(atoi(argv[2]));
  if (cmd == "wait-port" && argc == 4) return wait_port(atoi(argv[2]), atof(argv[3]));
  if (cmd == "wait-window" && argc == 5) return wait_window(argv[2], argv[3], atof(argv[4]));
  if (cmd == "window" && argc >= 5) {
    const std::string action = argv[4];
    const bool two = action == "move" || action == "resize";
    const bool one = action == "expose" || action == "blacken" || action == "unmap" ||
                     action == "map";
    if (argc != (two ? 7 : 5) || (!two && !one)) return usage();
    return window_action(argv[2], argv[3], action, two ? atoi(argv[5]) : 0, two ? atoi(argv[6]) : 0);
  }
  if (cmd == "check-same" && (argc == 10 || argc == 11)) {
    const int x = atoi(argv[5]), y = atoi(argv[6]), w = atoi(argv[7]), h = atoi(argv[8]);
    if (w < 1 || h < 1) return usage();
    return check_same(argv[2], Window(strtoul(argv[3], nullptr, 0)), argv[4], x, y, w, h,
                      atof(argv[9]), argc == 11 ? atof(argv[10]) : 2);
  }
  if ((cmd == "check-gltest" && (argc == 10 || argc == 11)) || (cmd == "check-live" && argc == 9)) {
    // "root": the root window of the display (what the desktop itself shows).
    const Window win =
        strcmp(argv[3], "root") == 0 ? Window(-1) : Window(strtoul(argv[3], nullptr, 0));
    const int x = atoi(argv[4]), y = atoi(argv[5]), w = atoi(argv[6]), h = atoi(argv[7]);
    if (w < 1 || h < 1) return usage();
    if (cmd == "check-live") return check_live(argv[2], win, x, y, w, h, atof(argv[8]));
    return check_gltest(argv[2], win, x, y, w, h, atof(argv[8]), atof(argv[9]),
                        argc == 11 ? atoi(argv[10]) : -1);
  }
  return usage();
}
