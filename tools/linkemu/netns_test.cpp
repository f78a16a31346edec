// linkemu --netns with this test program as its command (re-run in a peer role named by
// LINKEMU_TEST_ROLE): real sockets on both sides of the emulated link. Needs root, as --netns
// does. Only bounds that no busy machine can break are asserted; the figures are printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "tools/linkemu/netns.h"
#include "tools/linkemu/test_support.h"

extern char** environ;

namespace zyk::linkemu {
namespace {

namespace net = zyk::platform::net;
using namespace test;

constexpr int64_t kWaitMs = 60000;  // a hang, not a timing figure
constexpr size_t kDatagramBytes = 1200;

int env_int(const char* name) {
  const char* v = getenv(name);
  return v ? atoi(v) : 0;
}

in_addr peer_address() {
  in_addr a{};
  inet_pton(AF_INET, getenv("LINKEMU_PEER"), &a);
  return a;
}

// ---- The command's side ------------------------------------------------------------------------

// Connects to the test's listener, bounces a few bytes and exits with LINKEMU_TEST_EXIT.
int tcp_role() {
  const int fd = tcp_connect(peer_address(), env_int("LINKEMU_TEST_TCP"));
  if (fd < 0) return 90;
  for (int i = 0; i < 5; ++i) {
    const uint8_t ping = uint8_t(i);
    if (net::send_all(fd, &ping, 1) != 1 || read_bytes(fd, 1).size() != 1) return 91;
  }
  net::close_socket(fd);
  return env_int("LINKEMU_TEST_EXIT");
}

// Sends numbered datagrams, then connects over TCP: the connection arrives behind every datagram
// that crossed (one delay line per direction keeps arrival order), so it marks their end.
int udp_role() {
  const int fd = udp_connected(peer_address(), env_int("LINKEMU_TEST_UDP"));
  if (fd < 0) return 90;
  const int count = env_int("LINKEMU_TEST_COUNT"), burst = env_int("LINKEMU_TEST_BURST");
  std::vector<uint8_t> data(kDatagramBytes);
  for (int i = 0; i < count; ++i) {
    memcpy(data.data(), &i, sizeof i);
    if (send(fd, data.data(), data.size(), 0) != ssize_t(data.size())) return 91;
    // Paced, so that the kernel's queues on this side lose nothing (burst 0: no pacing).
    if (burst && i % burst == burst - 1) platform::sleep_ms(1);
  }
  const int marker = tcp_connect(peer_address(), env_int("LINKEMU_TEST_TCP"));
  return marker < 0 ? 92 : 0;
}

int run_role(const std::string& role) {
  if (role == "tcp") return tcp_role();
  if (role == "udp") return udp_role();
  if (role == "idle") {
    for (;;) pause();  // until linkemu ends it
  }
  return 99;
}

// Runs before the tests: the program started as a peer does its part and exits.
[[maybe_unused]] const bool role_done = [] {
  if (const char* role = getenv("LINKEMU_TEST_ROLE")) exit(run_role(role));
  return true;
}();

// ---- The test's side ---------------------------------------------------------------------------

// One linkemu --netns run with this program in a role as its command; stderr is collected.
struct Emulated {
  pid_t pid = -1;
  int err = -1;  // linkemu's stderr
  std::string text;

  Emulated(std::vector<std::string> args, const std::vector<std::string>& env) {
    char self[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    args.insert(args.begin(), {LINKEMU_PROGRAM, "--netns"});
    args.insert(args.end(), {"--", self});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars(env);
    for (char** e = environ; *e; ++e) vars.push_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    err = fds[0];
  }
  ~Emulated() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(err);
  }

  // Reads stderr until it holds want (empty: until it ends); false on the deadline or when it
  // ended without want.
  bool read_until(const std::string& want) {
    const int64_t deadline = net::deadline_after_ms(kWaitMs);
    char buf[4096];
    while (want.empty() || text.find(want) == std::string::npos) {
      pollfd p{err, POLLIN, 0};
      if (platform::monotonic_ticks() > deadline || poll(&p, 1, 100) < 0) return false;
      if (!p.revents) continue;
      const ssize_t n = read(err, buf, sizeof buf);
      if (n <= 0) return want.empty();
      text.append(buf, size_t(n));
    }
    return true;
  }

  // linkemu's exit status once it ended (its stderr read to the end).
  int finish() {
    EXPECT_TRUE(read_until("")) << "linkemu did not end";
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_EQ(text.find("needs root"), std::string::npos) << "linkemu --netns needs root";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A figure of linkemu's forward line ("lost 3" -> 3); -1 when absent.
  long long forward(const std::string& name) const {
    const size_t line = text.find("linkemu: forward ");
    if (line == std::string::npos) return -1;
    const size_t at = text.find(" " + name + " ", line);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + name.size() + 2);
  }
};

in_addr any_address() {
  in_addr a{};
  a.s_addr = htonl(INADDR_ANY);
  return a;
}

std::string env(const char* name, long long value) { return name + ("=" + std::to_string(value)); }

// linkemu --netns makes a network namespace and a TUN device: root only.
#define SKIP_WITHOUT_ROOT()                                                               \
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)                          \
  GTEST_SKIP() << "linkemu --netns needs root and /dev/net/tun"

TEST(LinkemuNetns, TcpReachesAListenerOnAnyAddressWithTheLinksRoundTrip) {
  SKIP_WITHOUT_ROOT();
  constexpr int kDelayMs = 15;
  int port = 0;
  const int listener = tcp_listener(any_address(), &port);
  ASSERT_GE(listener, 0);
  Emulated run({"--delay", std::to_string(kDelayMs)},
          {"LINKEMU_TEST_ROLE=tcp", env("LINKEMU_TEST_TCP", port), "LINKEMU_TEST_EXIT=3"});
  ASSERT_EQ(net::wait_ready(listener, POLLIN, net::deadline_after_ms(kWaitMs)), 1) << run.text;
  sockaddr_in peer{};
  const int fd = net::accept_socket(listener, &peer);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, netns_addresses(run.pid).inner.s_addr);
  for (int i = 0; i < 5; ++i) {
    const std::vector<uint8_t> ping = read_bytes(fd, 1);
    ASSERT_EQ(ping.size(), 1u);
    ASSERT_EQ(net::send_all(fd, ping.data(), 1), 1u);
  }
  // The kernel's own figure for this connection: every segment crossed the delay lines.
  const long rtt_us = net::smoothed_rtt_us(fd);
  printf("linkemu --netns: TCP_INFO round trip %.2f ms at %d ms one-way delay\n", rtt_us / 1e3,
         kDelayMs);
  EXPECT_GE(rtt_us, 2 * kDelayMs * 1000);
  EXPECT_EQ(run.finish(), 3) << run.text;  // the command's exit status comes back
  EXPECT_NE(run.text.find("linkemu: ready netns "), std::string::npos) << run.text;
  net::close_socket(fd);
  net::close_socket(listener);
}

struct UdpCase {
  const char* name;
  std::vector<std::string> args;
  int count, burst;
  double min_lost_pct, max_lost_pct;  // share lost on the link
  long long min_dropped;              // beyond the queue bound
};

std::ostream& operator<<(std::ostream& os, const UdpCase& c) { return os << c.name; }

class LinkemuNetnsUdp : public testing::TestWithParam<UdpCase> {};

TEST_P(LinkemuNetnsUdp, DatagramsLoseTheirShare) {
  SKIP_WITHOUT_ROOT();
  const UdpCase& c = GetParam();
  int udp_port = 0, tcp_port = 0;
  const int udp = udp_bound(any_address(), 0, &udp_port);
  const int marker = tcp_listener(any_address(), &tcp_port);
  ASSERT_GE(udp, 0);
  ASSERT_GE(marker, 0);
  const int rcvbuf = 8 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  net::set_nonblocking(udp);
  Emulated run(c.args, {"LINKEMU_TEST_ROLE=udp", env("LINKEMU_TEST_UDP", udp_port),
                   env("LINKEMU_TEST_TCP", tcp_port), env("LINKEMU_TEST_COUNT", c.count),
                   env("LINKEMU_TEST_BURST", c.burst)});
  std::set<int> seen;
  std::vector<uint8_t> buf(2048);
  auto drain = [&] {
    ssize_t n;
    while ((n = recv(udp, buf.data(), buf.size(), 0)) >= 4) {
      int seq;
      memcpy(&seq, buf.data(), sizeof seq);
      seen.insert(seq);
    }
  };
  const int64_t deadline = net::deadline_after_ms(kWaitMs);
  for (;;) {
    pollfd p[2] = {{udp, POLLIN, 0}, {marker, POLLIN, 0}};
    ASSERT_LT(platform::monotonic_ticks(), deadline) << "no end marker came";
    poll(p, 2, 100);
    drain();
    if (p[1].revents & POLLIN) break;
  }
  drain();  // what crossed before the marker is queued by now
  const int fd = net::accept_socket(marker);
  EXPECT_EQ(run.finish(), 0) << run.text;
  net::close_socket(fd);

  const long long lost = run.forward("lost"), dropped = run.forward("dropped");
  const double lost_pct = 100.0 * double(lost) / c.count;
  printf("linkemu --netns %s: %d datagrams sent, %zu arrived, %lld lost (%.1f %%), %lld dropped "
         "at the queue bound\n",
         c.name, c.count, seen.size(), lost, lost_pct, dropped);
  EXPECT_EQ(run.forward("in"), c.count) << run.text;
  // Every datagram the link let through arrived, and only those.
  EXPECT_EQ(seen.size() + size_t(lost) + size_t(dropped), size_t(c.count)) << run.text;
  EXPECT_GE(lost_pct, c.min_lost_pct);
  EXPECT_LE(lost_pct, c.max_lost_pct);
  EXPECT_GE(dropped, c.min_dropped);
  if (c.min_dropped == 0) {
    EXPECT_EQ(dropped, 0);
  } else {
    EXPECT_LE(run.forward("queued"), 64 * 1024);  // the peak held in the forward direction
  }
  net::close_socket(marker);
  net::close_socket(udp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkemuNetnsUdp,
    testing::Values(
        UdpCase{"no_loss", {"--delay", "5", "--seed", "7"}, 1000, 16, 0, 0, 0},
        UdpCase{"loss_10", {"--delay", "5", "--loss", "10", "--seed", "7"}, 1000, 16, 6, 14, 0},
        // 1 Mbit/s and no delay: the queue bound is 64 KiB, far below one unpaced burst.
        UdpCase{"queue_bound", {"--rate", "1", "--seed", "7"}, 300, 0, 0, 0, 100}),
    [](const testing::TestParamInfo<UdpCase>& info) { return std::string(info.param.name); });

TEST(LinkemuNetns, SecondsAndSigtermEndTheCommand) {
  SKIP_WITHOUT_ROOT();
  {
    Emulated run({"--seconds", "1"}, {"LINKEMU_TEST_ROLE=idle"});
    EXPECT_EQ(run.finish(), 128 + SIGTERM) << run.text;
    EXPECT_NE(run.text.find("--seconds passed"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("command ended with status 143"), std::string::npos) << run.text;
  }
  {
    Emulated run({}, {"LINKEMU_TEST_ROLE=idle"});
    ASSERT_TRUE(run.read_until("linkemu: ready")) << run.text;
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.finish(), 128 + SIGTERM) << run.text;
    EXPECT_NE(run.text.find("linkemu: back "), std::string::npos) << run.text;
  }
}

}  // namespace
}  // namespace zyk::linkemu
