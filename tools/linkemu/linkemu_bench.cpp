// Figures of the relay: how close the delay and the rate cap come to what was asked, and what
// the relay's thread costs at 100 Mbit/s. Loopback only; prints, asserts nothing.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "tools/linkemu/linkemu.h"
#include "tools/linkemu/test_support.h"

using namespace zyk::linkemu;
using namespace zyk::linkemu::test;
namespace net = zyk::platform::net;
using zyk::platform::monotonic_ticks;

namespace {

// Takes the samples by value because it sorts them. Subtracting twice the delay leaves what the
// relay adds to a round trip; with 100 samples, p99 is index 99, the largest.
void print_spread(const char* what, int delay_ms, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  printf("%s at %3d ms one-way: round trip - 2 x delay: min %.3f median %.3f p99 %.3f ms\n", what,
         delay_ms, ms.front() - 2 * delay_ms, ms[ms.size() / 2] - 2 * delay_ms,
         ms[ms.size() * 99 / 100] - 2 * delay_ms);
}

void delay_accuracy(int delay_ms) {
  int port = 0;
  // The far ends sit on loopback(1), and the client ends below use loopback(2) at the same port.
  const int listener = tcp_listener(loopback(1), &port);
  const int far_udp = udp_bound(loopback(1), port, nullptr);
  if (listener < 0 || far_udp < 0) return;
  Options o = relay_options();
  o.tcp_ports = {port};
  o.udp_ports = {port};
  o.delay_ms = delay_ms;
  Relay relay(o);
  if (!relay.start()) return;
  const int client = tcp_connect(loopback(2), port);
  const int far = net::accept_socket(listener);
  // Turns off Nagle, so each echoed byte goes out at once instead of being held back.
  net::set_nodelay(far);
  const int viewer = udp_connected(loopback(2), port);
  // Echoes 100 TCP bytes and then 100 datagrams, in the same order as the two loops on the main
  // thread.
  std::thread echo([&] {
    uint8_t b[2048];
    for (int i = 0; i < 100; ++i) {
      if (net::recv_some(far, b, 1) != 1 || net::send_all(far, b, 1) != 1) return;
    }
    for (int i = 0; i < 100; ++i) {
      sockaddr_in from{};
      const ssize_t n = net::recv_from(far_udp, b, sizeof b, &from);
      if (n <= 0) return;
      // Replies to the sender's address, so the answer crosses the relay again.
      net::send_to(far_udp, b, size_t(n), from);
    }
  });
  std::vector<double> tcp, udp;
  uint8_t b[2048] = {};
  for (int i = 0; i < 100; ++i) {
    const int64_t t = monotonic_ticks();
    net::send_all(client, b, 1);
    read_bytes(client, 1);
    // Ticks divided by 1e6 give milliseconds.
    tcp.push_back(double(monotonic_ticks() - t) / 1e6);
  }
  for (int i = 0; i < 100; ++i) {
    const int64_t t = monotonic_ticks();
    net::send_some(viewer, b, 1300);
    net::recv_some(viewer, b, sizeof b);
    udp.push_back(double(monotonic_ticks() - t) / 1e6);
  }
  echo.join();
  print_spread("delay tcp", delay_ms, tcp);
  print_spread("delay udp", delay_ms, udp);
  for (int fd : {client, far, viewer, far_udp, listener}) net::close_socket(fd);
}

void tcp_rate(double mbit, int delay_ms, double seconds) {
  int port = 0;
  const int listener = tcp_listener(loopback(1), &port);
  Options o = relay_options();
  o.tcp_ports = {port};
  o.rate_mbit = mbit;
  o.delay_ms = delay_ms;
  Relay relay(o);
  if (listener < 0 || !relay.start()) return;
  const int client = tcp_connect(loopback(2), port);
  const int far = net::accept_socket(listener);
  // Without a cap: a fixed 2 GB, to see what the relay itself passes.
  const size_t total = mbit > 0 ? size_t(mbit * 1e6 / 8 * seconds) : size_t(2e9);
  // Sending runs on its own thread because it blocks under the relay's back-pressure while this
  // thread reads.
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0x5A);
    for (size_t sent = 0; sent < total;) {
      sent += net::send_all(client, chunk.data(), std::min(chunk.size(), total - sent));
    }
  });
  std::vector<uint8_t> buf(1 << 20);
  const int64_t start = monotonic_ticks();
  // The CPU time taken at the start is subtracted later, so only this transfer is counted.
  const double cpu0 = relay.loop_cpu_seconds();
  size_t got = 0;
  while (got < total) {
    const ssize_t n = net::recv_some(far, buf.data(), buf.size());
    if (n <= 0) break;
    got += size_t(n);
  }
  const double wall = double(monotonic_ticks() - start) / 1e9;
  const double cpu = relay.loop_cpu_seconds() - cpu0;
  writer.join();
  // Bits received, divided by seconds and then by 1e6, gives Mbit/s.
  const double through = double(got) * 8 / wall / 1e6;
  printf("tcp cap %6.1f Mbit/s, %3d ms: %.2f Mbit/s (%.1f %% of the cap), relay thread %.1f %% "
         "of a core\n",
         mbit, delay_ms, through, mbit > 0 ? through / mbit * 100 : 0.0, cpu / wall * 100);
  for (int fd : {client, far, listener}) net::close_socket(fd);
}

// Datagrams of 1300 bytes offered at 100 Mbit/s (paced in 1 ms steps) through a 100 Mbit/s cap.
void udp_rate(double seconds) {
  int port = 0;
  const int far = udp_bound(loopback(1), 0, &port);
  Options o = relay_options();
  o.udp_ports = {port};
  o.rate_mbit = 100;
  o.delay_ms = 10;
  Relay relay(o);
  if (far < 0 || !relay.start()) return;
  const int viewer = udp_connected(loopback(2), port);
  // A 4 MiB receive buffer lets the far socket absorb bursts before the reader takes them.
  net::set_int_option(far, SOL_SOCKET, SO_RCVBUF, 4 << 20);
  constexpr size_t kSize = 1300;
  // Example: 100e6 / 8 / 1300 / 1000 is about 9.6 datagrams per millisecond.
  const double per_ms = 100e6 / 8 / kSize / 1000;
  uint64_t received = 0;
  std::thread reader([&] {
    uint8_t b[2048];
    // The reader stops after 500 ms with nothing received, which happens once sending has stopped
    // and the delay has passed.
    while (net::wait_ready(far, POLLIN, net::deadline_after_ms(500)) == 1) {
      if (net::recv_some(far, b, sizeof b) > 0) ++received;
    }
  });
  std::vector<uint8_t> d(kSize, 0x11);
  const int64_t start = monotonic_ticks();
  const double cpu0 = relay.loop_cpu_seconds();
  uint64_t sent = 0;
  while (monotonic_ticks() - start < int64_t(seconds * 1e9)) {
    // Sends as many datagrams as are due since the start, so a late wake-up from the 1 ms sleep
    // sends a burst instead of lowering the rate.
    const double due = double(monotonic_ticks() - start) / 1e6 * per_ms;
    while (double(sent) < due) {
      net::send_some(viewer, d.data(), d.size());
      ++sent;
    }
    zyk::platform::sleep_ms(1);
  }
  const double wall = double(monotonic_ticks() - start) / 1e9;
  const double cpu = relay.loop_cpu_seconds() - cpu0;
  reader.join();
  // Forward counts: relayed and dropped, to compare with what was sent and received.
  const DirectionCounts c = relay.counts().dir[kForward];
  printf("udp at 100 Mbit/s: %llu sent, %llu relayed, %llu dropped, %llu received; relay thread "
         "%.1f %% of a core\n",
         (unsigned long long)sent, (unsigned long long)c.datagrams_out,
         (unsigned long long)c.dropped, (unsigned long long)received, cpu / wall * 100);
  net::close_socket(viewer);
  net::close_socket(far);
}

}  // namespace

int main() {
  // Round-trip overhead at one-way delays of 0, 5, 20 and 100 ms.
  for (int delay : {0, 5, 20, 100}) delay_accuracy(delay);
  tcp_rate(10, 20, 3);
  tcp_rate(40, 10, 3);
  tcp_rate(100, 10, 4);
  // A rate of 0 means no cap, so a fixed 2e9 bytes shows what the relay passes on its own.
  tcp_rate(0, 0, 2);
  udp_rate(3);
  return 0;
}
