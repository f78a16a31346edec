/*
 * Builds the loopback sockets, polling, byte patterns and timing that the relay's integration
 * tests use. Each socket helper closes its socket and returns -1 when any step fails, and returns
 * the descriptor otherwise. Ports the kernel chose are read back from the bound address.
 */
#include "tools/linkemu/test_support.h"

#include <arpa/inet.h>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace zyk::linkemu::test {

namespace net = zyk::platform::net;

in_addr loopback(int last_byte) {
  in_addr a{};
  a.s_addr = htonl(0x7F000000u | uint32_t(last_byte));
  return a;
}

Options relay_options() {
  Options o;
  o.listen_addr = loopback(2);
  o.forward_addr = loopback(1);
  return o;
}

// Binding port 0 lets the kernel choose, and local_address reads the choice back; *port is written
// only on success.
int tcp_listener(in_addr addr, int* port) {
  const int fd = net::tcp_socket();
  sockaddr_in local{};
  if (fd < 0 || net::bind_port(fd, 0, &addr) != 0 || net::listen_on(fd, 16) != 0 ||
      !net::local_address(fd, &local)) {
    net::close_socket(fd);
    return -1;
  }
  *port = ntohs(local.sin_port);
  return fd;
}

int tcp_connect(in_addr addr, int port) {
  const int fd = net::tcp_socket();
  if (fd < 0 || net::connect_to(fd, addr, port) != 0) {
    net::close_socket(fd);
    return -1;
  }
  net::set_nodelay(fd);
  return fd;
}

int udp_bound(in_addr addr, int port, int* bound) {
  const int fd = net::udp_socket();
  sockaddr_in local{};
  if (fd < 0 || net::bind_port(fd, port, &addr) != 0 || !net::local_address(fd, &local)) {
    net::close_socket(fd);
    return -1;
  }
  // bound may be null when the caller fixed the port itself.
  if (bound) *bound = ntohs(local.sin_port);
  return fd;
}

int udp_connected(in_addr addr, int port) {
  const int fd = net::udp_socket();
  if (fd < 0 || net::connect_to(fd, addr, port) != 0) {
    net::close_socket(fd);
    return -1;
  }
  return fd;
}

// The condition is tested before the deadline, so one that already holds returns true even with a
// limit of 0; otherwise it is rechecked about once a millisecond.
bool wait_until(const std::function<bool()>& cond, int64_t limit_ms) {
  const int64_t deadline = net::deadline_after_ms(limit_ms);
  while (!cond()) {
    if (platform::monotonic_ticks() > deadline) return false;
    platform::sleep_ms(1);
  }
  return true;
}

std::vector<uint8_t> pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> data(length);
  // The same seed always gives the same bytes; each byte is the low eight bits of the state after
  // a shift-and-xor step.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return data;
}

std::vector<uint8_t> read_bytes(int fd, size_t length) {
  std::vector<uint8_t> data(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = net::recv_some(fd, data.data() + got, length - got);
    // A return of 0 (the peer closed) or an error ends the read early, and the vector is cut to
    // what arrived.
    if (n <= 0) break;
    got += size_t(n);
  }
  data.resize(got);
  return data;
}

// start_ns is a monotonic_ticks reading, and the difference is divided by 1e9, so the ticks count
// nanoseconds.
double seconds_since(int64_t start_ns) {
  return double(platform::monotonic_ticks() - start_ns) / 1e9;
}

}  // namespace zyk::linkemu::test
