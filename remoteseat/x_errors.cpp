#include "remoteseat/x_errors.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/zyk_common.h"

namespace remoteseat {

namespace {

std::atomic<int64_t> g_errors{0};
// A peer can make every frame fail (a window that went away): one line a second is enough.
Once_a_second g_printed;
thread_local int t_quiet = 0;

int report(Display* dpy, XErrorEvent* e) {
  g_errors.fetch_add(1);
  if (t_quiet) return 0;
  char text[256];
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  g_printed.print("HBQ: X error: %s (request %d.%d, resource 0x%lx)\n", text,
                  int(e->request_code), int(e->minor_code), e->resourceid);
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
