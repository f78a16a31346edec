#include "overload/core/test_bridge.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/zyk_common.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace {
std::atomic<bool> g_serving{false};
}  // namespace

bool test_bridge_serving() { return g_serving.load(std::memory_order_acquire); }

void start_test_bridge() {
  char value[16];
  if (zyk_env_lookup("ZYK_TEST_BRIDGE_FD", value, sizeof value) < 0) return;
  const int fd = atoi(value);
  if (fd < 3) return;
  // Set before the thread starts, so no capture in between takes the receiver for absent.
  g_serving.store(true, std::memory_order_release);
  zyk::platform::start_detached([fd] {
    bridge_sender(fd);
    zyk::platform::net::close_socket(fd);
    g_serving.store(false, std::memory_order_release);
  });
}
