#include "overload/core/test_bridge.h"

#include <unistd.h>

#include <cstdlib>

#include "common/zyk_common.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "platform/net.h"
#include "platform/thread.h"

void start_test_bridge() {
  char value[16];
  if (zyk_env_lookup("ZYK_TEST_BRIDGE_FD", value, sizeof value) < 0) return;
  const int fd = atoi(value);
  if (fd < 3) return;
  zyk::platform::start_detached([fd] {
    bridge_sender(fd);
    zyk::platform::net::close_socket(fd);
  });
}
