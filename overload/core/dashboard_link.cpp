#include "overload/core/dashboard_link.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "overload/core/interception_settings.h"
#include "platform/net.h"
#include "platform/thread.h"

static const zyk::log vlog("overload.dashboard_link");

namespace net = zyk::platform::net;

namespace {

constexpr int kConnectAttempts = 10;
constexpr long kRetryPauseMs = 1000;

std::atomic<int> g_link_socket{0};  // 0: none

// "closesocket failure" is the system's text, kept word for word (the socket is closed with close).
void close_socket_report(int fd) {
  if (close(fd) != 0) vlog.always("closesocket failure: %s\n", strerror(errno));
}

// The leading decimal number of an environment value (0 when it has none); false when unset.
bool leading_number(const char* key, long* out) {
  char buf[32];
  if (zyk_env_lookup(key, buf, sizeof buf) < 0) return false;
  *out = strtol(buf, nullptr, 10);
  return true;
}

int connect_dashboard(int port) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);  // local control only, never a name lookup
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int fd = net::tcp_socket();
    if (fd > 0) {
      if (net::bind_port(fd, 0) != 0) {
        vlog.always("ERROR: cannot bind\n");
      } else if (net::connect_to(fd, loopback, port) == 0) {
        return fd;
      }
      close_socket_report(fd);
    }
    zyk::platform::sleep_ms(kRetryPauseMs);
  }
  return 0;
}

void serve_commands(int fd) {
  uint8_t cmd[2];
  size_t have = 0;
  for (;;) {
    ssize_t n = net::recv_some(fd, cmd + have, sizeof cmd - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    if (have == sizeof cmd) {
      apply_dashboard_cmd(cmd[0], cmd[1]);
      have = 0;
    }
  }
}

void dashboard_link() {
  // The socket library needs no start-up on Linux, so this never fails; the system's text is kept
  // word for word.
  if (net::startup() != 0) {
    vlog.always("cannot find Winsock DLL\n ");
    return;
  }
  long suppress = 0;
  if (leading_number("HBQ_SUPPRESS_DASHBOARD", &suppress) && suppress == 1) return;
  long port = 0;
  if (!leading_number("HBQ_PORT", &port)) {
    // The usual case (no dashboard watches): the system's text, but only as a trace.
    vlog.trace("ERROR: No PORT!\n");
    return;
  }
  int fd = connect_dashboard(static_cast<int>(port));
  if (fd == 0) return;
  g_link_socket.store(fd);
  serve_commands(fd);
  if (g_link_socket.exchange(0) == fd) close_socket_report(fd);
  net::cleanup();
}

}  // namespace

void start_dashboard_link() { zyk::platform::start_detached(dashboard_link); }

void dashboard_link_forked_child() {
  int fd = g_link_socket.exchange(0);
  if (fd > 0) close(fd);
}
