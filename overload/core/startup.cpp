// Start-up of the interceptor core, run once by the front (on the thread that loads the library,
// or on the first replaced call) before any entry point reaches the core.
#include <cstdio>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "overload/core/dashboard_link.h"
#include "overload/core/entry_points.h"
#include "overload/core/gl_api.h"
#include "overload/core/gl_state.h"
#include "overload/core/interception_settings.h"
#include "platform/export.h"
#include "platform/thread.h"

static const zyk::log vlog("overload.startup");

namespace {

// Nothing in the system clears it; a developer does, with a debugger attached.
volatile int g_debug_wait = 0;

void overload_announce() {
  vlog.trace("overload version 1.30 compiled %s %s\n", __DATE__, __TIME__);
  overload_config.HBQ_USE_VNC = 1;
  gl_state_slot_init();
}

}  // namespace

ZYK_API int zyk_overload_attach(const zyk_real_gl* real, zyk_core_entries* out) {
  jrt_init();
  overload_read_config();
  if (overload_config.HBQ_DEBUG_WAIT) {
    vlog.always("HBQ_DEBUG_WAIT set.  Waiting for debugger to attach to process\n");
    g_debug_wait = 1;
    while (g_debug_wait) zyk::platform::sleep_ms(1000);
  }
  overload_announce();
  live_settings_init();
  if (!resolve_gl_api(*real)) return 0;
  fill_core_entries(out);
  start_dashboard_link();
  return 1;
}
