#include "overload/core/test_bridge.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "platform/net.h"
#include "platform/thread.h"

static const zyk::log vlog("overload.test_bridge");

namespace {
std::atomic<bool> g_serving{false};
}  // namespace

bool test_bridge_serving() { return g_serving.load(std::memory_order_acquire); }

void start_test_bridge() {
  char value[16];
  if (zyk_env_lookup("ZYK_TEST_BRIDGE_FD", value, sizeof value) < 0) return;
  const int fd = atoi(value);
  if (fd < 3) {
    vlog.always("HBQ: ZYK_TEST_BRIDGE_FD \"%s\" names no inherited socket; ignored\n", value);
    return;
  }
  // Whoever finds it set learns that frames leave by a road of tests.
  vlog.always("HBQ: ZYK_TEST_BRIDGE_FD is set: frames go to one receiver on inherited socket %d, "
              "paired by no coordinator and with no key check (a setting for tests)\n",
              fd);
  // Set before the thread starts, so no capture in between takes the receiver for absent.
  g_serving.store(true, std::memory_order_release);
  zyk::platform::start_detached([fd] {
    bridge_sender(fd);
    zyk::platform::net::close_socket(fd);
    g_serving.store(false, std::memory_order_release);
  });
}
