// The relay between 127.0.0.2 and 127.0.0.1: bytes and datagrams cross intact, late and from the
// addresses the system's programs check. Time figures are printed; only lower bounds (which
// no busy machine can break) are asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/net.h"
#include "tools/linkemu/linkemu.h"
#include "tools/linkemu/test_support.h"

extern char** environ;

namespace zyk::linkemu {
namespace {

namespace net = zyk::platform::net;
using namespace test;

// A far side that accepts one connection, records the peer and echoes until the end of stream.
struct EchoServer {
  int listener = -1;
  int port = 0;
  sockaddr_in peer{};
  std::thread thread;

  EchoServer() {
    listener = tcp_listener(loopback(1), &port);
    thread = std::thread([this] {
      const int fd = net::accept_socket(listener, &peer);
      if (fd < 0) return;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        const ssize_t n = net::recv_some(fd, buf.data(), buf.size());
        if (n <= 0 || net::send_all(fd, buf.data(), size_t(n)) != size_t(n)) break;
      }
      net::close_socket(fd);
    });
  }
  ~EchoServer() {
    net::shutdown_socket(listener);
    thread.join();
    net::close_socket(listener);
  }
};

TEST(LinkemuTcp, EchoCrossesIntactBothWaysAfterTheDelay) {
  EchoServer far;
  Options o = relay_options();
  o.tcp_ports = {far.port};
  o.delay_ms = 30;
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  const int fd = tcp_connect(loopback(2), far.port);
  ASSERT_GE(fd, 0);

  // Round trips of one byte: two one-way delays at least.
  std::vector<double> rtts;
  for (int i = 0; i < 20; ++i) {
    const uint8_t ping = uint8_t(i);
    const int64_t start = platform::monotonic_ticks();
    ASSERT_EQ(net::send_all(fd, &ping, 1), 1u);
    ASSERT_EQ(read_bytes(fd, 1), std::vector<uint8_t>{ping});
    rtts.push_back(seconds_since(start));
    EXPECT_GE(rtts.back(), 2 * o.delay_ms / 1000.0);
  }
  std::sort(rtts.begin(), rtts.end());
  printf("linkemu tcp: round trip at %d ms one-way delay: min %.2f median %.2f max %.2f ms\n",
         o.delay_ms, rtts.front() * 1e3, rtts[rtts.size() / 2] * 1e3, rtts.back() * 1e3);
  EXPECT_EQ(far.peer.sin_addr.s_addr, loopback(2).s_addr);  // the far side sees the relay

  // Bulk data out and back, with a writer thread so neither side's buffers stall the other.
  const std::vector<uint8_t> data = pattern(3 << 20, 1);
  std::thread writer([&] {
    EXPECT_EQ(net::send_all(fd, data.data(), data.size()), data.size());
    shutdown(fd, SHUT_WR);  // the end of stream crosses too: the echo ends and closes
  });
  EXPECT_TRUE(read_bytes(fd, data.size()) == data);
  uint8_t extra;
  EXPECT_EQ(net::recv_some(fd, &extra, 1), 0);  // the far side's close came through
  writer.join();
  net::close_socket(fd);
  ASSERT_TRUE(wait_until([&] { return relay.queued(kForward) + relay.queued(kBack) == 0; }));
  relay.stop();
  const RelayCounts c = relay.counts();
  EXPECT_EQ(c.dir[kForward].tcp_in, data.size() + 20);
  EXPECT_EQ(c.dir[kForward].tcp_out, data.size() + 20);
  EXPECT_EQ(c.dir[kBack].tcp_out, data.size() + 20);
}

TEST(LinkemuTcp, RateCapHoldsThroughputDown) {
  int port = 0;
  const int listener = tcp_listener(loopback(1), &port);
  Options o = relay_options();
  o.tcp_ports = {port};
  o.rate_mbit = 40;
  o.delay_ms = 5;
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  const int fd = tcp_connect(loopback(2), port);
  const int far = net::accept_socket(listener);
  ASSERT_GE(far, 0);
  const std::vector<uint8_t> data = pattern(5 << 20, 2);
  const int64_t start = platform::monotonic_ticks();
  std::thread writer([&] { net::send_all(fd, data.data(), data.size()); });
  EXPECT_TRUE(read_bytes(far, data.size()) == data);
  const double seconds = seconds_since(start);
  writer.join();
  const double mbit = double(data.size()) * 8 / seconds / 1e6;
  printf("linkemu tcp: %.1f Mbit/s through a %.0f Mbit/s cap (%.3f s for %zu bytes)\n", mbit,
         o.rate_mbit, seconds, data.size());
  // The bucket lets one packet pass at once; everything after it waits for the rate.
  const double rate = o.rate_mbit * 1e6 / 8;
  EXPECT_GE(seconds, (double(data.size()) - Direction::kBurstBytes) / rate);
  net::close_socket(fd);
  net::close_socket(far);
  net::close_socket(listener);
}

// Datagrams numbered from `first`, 4 bytes each and padded to `size`.
std::vector<uint8_t> numbered(uint32_t n, size_t size = 64) {
  std::vector<uint8_t> d(size, 0xEE);
  memcpy(d.data(), &n, sizeof n);
  return d;
}

uint32_t number_of(const uint8_t* d) {
  uint32_t n;
  memcpy(&n, d, sizeof n);
  return n;
}

// Receives what is waiting on fd without blocking; appends the numbers, checks the source.
void drain(int fd, std::vector<uint32_t>* got, in_addr expect_from, int* replies_to = nullptr,
           std::vector<sockaddr_in>* sources = nullptr) {
  uint8_t buf[2048];
  sockaddr_in from{};
  ssize_t n;
  while ((n = net::recv_from(fd, buf, sizeof buf, &from, MSG_DONTWAIT)) >= 4) {
    got->push_back(number_of(buf));
    EXPECT_EQ(from.sin_addr.s_addr, expect_from.s_addr);
    if (replies_to) ++*replies_to;
    if (sources) sources->push_back(from);
  }
}

TEST(LinkemuUdp, CleanLinkDeliversAllBothWaysFromTheCheckedAddresses) {
  int port = 0;
  const int far = udp_bound(loopback(1), 0, &port);
  Options o = relay_options();
  o.udp_ports = {port};
  o.delay_ms = 2;
  Relay relay(o);
  ASSERT_TRUE(relay.start());
  ASSERT_EQ(relay.bound_udp_ports(), std::vector<int>{port});
  // The viewer's socket is connected to the relay's address: the kernel drops anything else.
  const int viewer = udp_connected(loopback(2), port);
  constexpr uint32_t kCount = 300;
  std::vector<uint32_t> at_far, at_viewer;
  std::vector<sockaddr_in> sources;
  std::vector<double> rtts;
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::vector<uint8_t> d = numbered(i, 1400);
    const int64_t start = platform::monotonic_ticks();
    ASSERT_EQ(net::send_some(viewer, d.data(), d.size()), ssize_t(d.size()));
    ASSERT_TRUE(wait_until([&] {
      drain(far, &at_far, loopback(2), nullptr, &sources);
      return at_far.size() == i + 1;
    }));
    // The far side answers where the datagram came from, as the sender answers a probe.
    ASSERT_EQ(net::send_to(far, d.data(), d.size(), sources.back()), ssize_t(d.size()));
    ASSERT_TRUE(wait_until([&] {
      drain(viewer, &at_viewer, loopback(2));
      return at_viewer.size() == i + 1;
    }));
    rtts.push_back(seconds_since(start));
    EXPECT_GE(rtts.back(), 2 * o.delay_ms / 1000.0);
  }
  std::sort(rtts.begin(), rtts.end());
  printf("linkemu udp: round trip at %d ms one-way delay: min %.2f median %.2f ms\n", o.delay_ms,
         rtts.front() * 1e3, rtts[rtts.size() / 2] * 1e3);
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(at_far[i], i);
    EXPECT_EQ(at_viewer[i], i);
  }
  relay.stop();
  const RelayCounts c = relay.counts();
  EXPECT_EQ(c.flows, 1u);
  for (const DirectionCounts& k : c.dir) {
    EXPECT_EQ(k.datagrams_in, kCount);
    EXPECT_EQ(k.datagrams_out, kCount);
  }
  net::close_socket(viewer);
  net::close_socket(far);
}

// One run of a lossy relay: datagrams sent one at a time (each one read by the relay before the
// next leaves, so no socket buffer can drop any), returning the sequence the far side received.
std::vector<uint32_t> lossy_run(uint64_t seed, RelayCounts* counts) {
  int port = 0;
  const int far = udp_bound(loopback(1), 0, &port);
  Options o = relay_options();
  o.udp_ports = {port};
  o.loss_pct = 10;
  o.reorder_pct = 10;
  o.duplicate_pct = 10;
  o.seed = seed;
  o.reorder_hold_ms = 2000;  // no successor comes later than this, however busy the machine
  Relay relay(o);
  EXPECT_TRUE(relay.start());
  const int viewer = udp_connected(loopback(2), port);
  std::vector<uint32_t> got;
  constexpr uint32_t kCount = 400;
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::vector<uint8_t> d = numbered(i);
    EXPECT_EQ(net::send_some(viewer, d.data(), d.size()), ssize_t(d.size()));
    EXPECT_TRUE(wait_until([&] { return relay.counts().dir[kForward].datagrams_in == i + 1; }));
    drain(far, &got, loopback(2));
  }
  EXPECT_TRUE(wait_until([&] { return relay.queued(kForward) == 0; }));
  drain(far, &got, loopback(2));
  relay.stop();
  *counts = relay.counts();
  net::close_socket(viewer);
  net::close_socket(far);
  return got;
}

TEST(LinkemuUdp, SeededDecisionsRepeatExactly) {
  RelayCounts first{}, second{};
  const std::vector<uint32_t> a = lossy_run(7, &first);
  const std::vector<uint32_t> b = lossy_run(7, &second);
  EXPECT_EQ(a, b);
  const DirectionCounts& k = first.dir[kForward];
  printf("linkemu udp: %zu of %llu delivered: lost %llu reordered %llu duplicated %llu\n",
         a.size(), (unsigned long long)k.datagrams_in, (unsigned long long)k.lost,
         (unsigned long long)k.reordered, (unsigned long long)k.duplicated);
  EXPECT_GT(k.lost, 0u);
  EXPECT_GT(k.reordered, 0u);
  EXPECT_GT(k.duplicated, 0u);
  EXPECT_EQ(a.size(), k.datagrams_in - k.lost + k.duplicated);
  EXPECT_EQ(k.datagrams_out, a.size());
}

// The program: "ready" once bound, counts at the end, a clean stop on SIGTERM.
TEST(LinkemuProgram, ReadyLineThenCountsOnSigterm) {
  int port = 0;
  const int far = udp_bound(loopback(1), 0, &port);
  const std::string ports = std::to_string(port);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {LINKEMU_PROGRAM, "--udp", ports.c_str(), "--delay", "1", "--seconds",
                        "120", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, LINKEMU_PROGRAM, &actions, nullptr, const_cast<char**>(argv),
                        environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[512] = "";
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line), "linkemu: ready tcp none udp " + ports + "\n");

  const int viewer = udp_connected(loopback(2), port);
  const std::vector<uint8_t> d = numbered(5);
  net::send_some(viewer, d.data(), d.size());
  std::vector<uint32_t> got;
  ASSERT_TRUE(wait_until([&] {
    drain(far, &got, loopback(2));
    return !got.empty();
  }));
  kill(pid, SIGTERM);
  std::string rest;
  while (fgets(line, sizeof line, lines)) rest += line;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(rest.find("linkemu: forward 127.0.0.2 -> 127.0.0.1: datagrams in 1 out 1 lost 0"),
            std::string::npos)
      << rest;
  EXPECT_NE(rest.find("linkemu: back 127.0.0.1 -> 127.0.0.2: datagrams in 0"), std::string::npos);
  fclose(lines);
  net::close_socket(viewer);
  net::close_socket(far);
}

TEST(LinkemuProgram, BadCommandLineIsRefusedWithUsage) {
  const char* argv[] = {LINKEMU_PROGRAM, "--tcp", "7200", "--loss", "150", nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, LINKEMU_PROGRAM, &actions, nullptr, const_cast<char**>(argv),
                        environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
}  // namespace zyk::linkemu
