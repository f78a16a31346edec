// The relay's bounds: connections and flows beyond the maximum are refused, a flood never makes
// it hold more than its queue bound, and a destination that takes nothing is dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/net.h"
#include "tools/linkemu/linkemu.h"
#include "tools/linkemu/test_support.h"

namespace zyk::linkemu {
namespace {

namespace net = zyk::platform::net;
using namespace test;

TEST(LinkemuBounds, ConnectionsBeyondTheMaximumAreRefused) {
  int port = 0;
  const int listener = tcp_listener(loopback(1), &port);
  Options o = relay_options();
  o.tcp_ports = {port};
  o.max_connections = 2;
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  int clients[2], far[2];
  for (int i = 0; i < 2; ++i) {
    clients[i] = tcp_connect(loopback(2), port);
    far[i] = net::accept_socket(listener);
    ASSERT_GE(far[i], 0);
  }
  const int third = tcp_connect(loopback(2), port);
  ASSERT_GE(third, 0);  // the kernel completes the handshake; the relay then closes it
  uint8_t byte = 1;
  EXPECT_LE(net::recv_some(third, &byte, 1), 0);
  EXPECT_EQ(relay.counts().connections_refused, 1u);
  for (int i = 0; i < 2; ++i) {  // the two admitted ones still carry bytes
    byte = uint8_t(10 + i);
    ASSERT_EQ(net::send_all(clients[i], &byte, 1), 1u);
    EXPECT_EQ(read_bytes(far[i], 1), std::vector<uint8_t>{byte});
    net::close_socket(clients[i]);
    net::close_socket(far[i]);
  }
  net::close_socket(third);
  net::close_socket(listener);
}

TEST(LinkemuBounds, FlowsBeyondTheMaximumAreRefusedUntilOneGoesIdle) {
  int port = 0;
  const int far = udp_bound(loopback(1), 0, &port);
  Options o = relay_options();
  o.udp_ports = {port};
  o.max_flows = 2;
  o.flow_idle_ms = 2000;  // longer than the first part of the test takes, however busy
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  int viewers[3];
  uint8_t buf[64];
  for (int i = 0; i < 3; ++i) {
    viewers[i] = udp_connected(loopback(2), port);
    buf[0] = uint8_t(i);
    ASSERT_EQ(net::send_some(viewers[i], buf, 1), 1);
    if (i < 2) {
      ASSERT_EQ(net::recv_some(far, buf, sizeof buf), 1);
      EXPECT_EQ(buf[0], i);
    }
  }
  ASSERT_TRUE(wait_until([&] { return relay.counts().flows_refused == 1; }));
  EXPECT_EQ(net::recv_some(far, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing from the third
  // Once the first two fall silent their slots are freed and the third gets through.
  ASSERT_TRUE(wait_until([&] {
    buf[0] = 2;
    net::send_some(viewers[2], buf, 1);
    return net::recv_some(far, buf, sizeof buf, MSG_DONTWAIT) == 1 && buf[0] == 2;
  }));
  EXPECT_EQ(relay.counts().flows, 3u);
  for (int fd : viewers) net::close_socket(fd);
  net::close_socket(far);
}

// Bytes of the flood: position-dependent, so the far side can check every one.
uint8_t flood_byte(uint64_t at) { return uint8_t(at * 31 % 251); }

// Writes as much of the flood as the socket takes now.
void flood_some(int fd, uint64_t* sent) {
  uint8_t chunk[16384];
  for (;;) {
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = flood_byte(*sent + i);
    const ssize_t n = net::send_some(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return;
    *sent += uint64_t(n);
  }
}

TEST(LinkemuBounds, TcpFloodStopsAtTheQueueBoundAndEveryByteArrives) {
  int port = 0;
  const int listener = tcp_listener(loopback(1), &port);
  Options o = relay_options();
  o.tcp_ports = {port};
  o.queue_bytes = 256 * 1024;
  o.stall_ms = 600000;  // the far side's pause is the point here, not a stall
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  const int client = tcp_connect(loopback(2), port);
  const int far = net::accept_socket(listener);  // reads nothing until the queue is full
  ASSERT_GE(far, 0);
  uint64_t sent = 0;
  ASSERT_TRUE(wait_until([&] {
    flood_some(client, &sent);
    return relay.queued(kForward) >= o.queue_bytes * 9 / 10;
  }));
  flood_some(client, &sent);
  printf("linkemu flood: %llu bytes written, relay holds %zu (bound %zu)\n",
         (unsigned long long)sent, relay.queued(kForward), o.queue_bytes);
  EXPECT_LE(relay.counts().dir[kForward].peak_queued, o.queue_bytes);
  EXPECT_GT(sent, o.queue_bytes);
  shutdown(client, SHUT_WR);

  // Back-pressure lost nothing: the far side now reads the whole flood, in order.
  uint64_t received = 0;
  bool intact = true;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = net::recv_some(far, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) intact &= buf[size_t(i)] == flood_byte(received + uint64_t(i));
    received += uint64_t(n);
  }
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(intact);
  EXPECT_LE(relay.counts().dir[kForward].peak_queued, o.queue_bytes);
  net::close_socket(client);
  net::close_socket(far);
  net::close_socket(listener);
}

TEST(LinkemuBounds, DestinationThatTakesNothingIsDropped) {
  int port = 0;
  const int listener = tcp_listener(loopback(1), &port);
  Options o = relay_options();
  o.tcp_ports = {port};
  o.queue_bytes = 128 * 1024;
  o.stall_ms = 300;
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  const int client = tcp_connect(loopback(2), port);
  const int far = net::accept_socket(listener);  // never reads
  ASSERT_GE(far, 0);
  uint64_t sent = 0;
  ASSERT_TRUE(wait_until([&] {
    flood_some(client, &sent);
    return relay.counts().stalled == 1;
  }));
  ASSERT_TRUE(wait_until([&] { return relay.queued(kForward) == 0; }));  // its bytes let go
  uint8_t byte;
  EXPECT_LE(net::recv_some(client, &byte, 1), 0);  // the client's connection was closed
  net::close_socket(client);
  net::close_socket(far);
  net::close_socket(listener);
}

TEST(LinkemuBounds, DatagramsBeyondTheQueueBoundAreDroppedAndCounted) {
  int port = 0;
  const int far = udp_bound(loopback(1), 0, &port);
  Options o = relay_options();
  o.udp_ports = {port};
  o.delay_ms = 60000;  // nothing leaves during the test: the queue only fills
  o.queue_bytes = 20000;
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  const int viewer = udp_connected(loopback(2), port);
  std::vector<uint8_t> d(1000, 0x33);
  for (uint64_t i = 0; i < 100; ++i) {
    ASSERT_EQ(net::send_some(viewer, d.data(), d.size()), ssize_t(d.size()));
    ASSERT_TRUE(wait_until([&] { return relay.counts().dir[kForward].datagrams_in == i + 1; }));
  }
  const DirectionCounts c = relay.counts().dir[kForward];
  EXPECT_EQ(c.dropped, 80u);
  EXPECT_EQ(c.peak_queued, 20000u);
  relay.stop();
  net::close_socket(viewer);
  net::close_socket(far);
}

}  // namespace
}  // namespace zyk::linkemu
