#include "remoteseat/x_errors.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace remoteseat {

namespace {

std::atomic<int64_t> g_errors{0};
std::atomic<int64_t> g_last_print_ns{INT64_MIN / 2};
std::atomic<int> g_suppressed{0};
thread_local int t_quiet = 0;

// A peer can make every frame fail (a window that went away): one line a second is enough.
constexpr int64_t kPrintIntervalNs = 1000000000;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int report(Display* dpy, XErrorEvent* e) {
  g_errors.fetch_add(1);
  if (t_quiet) return 0;
  const int64_t now = now_ns();
  int64_t last = g_last_print_ns.load();
  if (now - last < kPrintIntervalNs || !g_last_print_ns.compare_exchange_strong(last, now)) {
    g_suppressed.fetch_add(1);
    return 0;
  }
  char text[256];
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  const int left_out = g_suppressed.exchange(0);
  std::fprintf(stderr, "HBQ: X error: %s (request %d.%d, resource 0x%lx)", text,
               int(e->request_code), int(e->minor_code), e->resourceid);
  if (left_out > 0) std::fprintf(stderr, "; %d more left out", left_out);
  std::fputc('\n', stderr);
  return 0;
}

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(report); });
}

int64_t x_error_count() { return g_errors.load(); }

quiet_x_errors::quiet_x_errors() { ++t_quiet; }
quiet_x_errors::~quiet_x_errors() { --t_quiet; }

}  // namespace remoteseat
