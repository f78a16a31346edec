// Crowds of many origins at a sender's mini coordinator, beside honest viewers: forty remote
// addresses of one caller each that names the conference and stalls in the key check, calling
// again when ended; 356 remote sources calling in turn with a wrong conference ID; 300 local
// users with one such failing caller each. For each, and for no crowd (the anchor), how long
// honest viewers took to pair (each a process of its own, so that its key derivation is not
// cached: a viewer's first attempt, as a new viewer's is), at which attempt, how many did not
// within 10 s, and how many calls of the crowd the application answered.
//
//   crowd_origins_bench [--seconds N]
//
// Needs root: it runs in a network namespace of its own (made here) whose loopback holds
// 10.77.0.0/16, so callers can come from many addresses that count as remote ones, and the local
// crowd's sockets belong to users 20000 to 20299 (no such accounts are needed). Not a test.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "platform/net.h"
#include "protocol/bridge.h"
#include "protocol/mini_coordinator.h"
#include "protocol/tests/token_peer.h"
#include "protocol/viewer/joinwire.h"

namespace {

namespace net = zyk::platform::net;
using Clock = std::chrono::steady_clock;
using namespace token_peer;

// 10.77.0.0/16, this namespace's own as 127/8 is.
in_addr addr(uint32_t host) { return in_addr{htonl(0x0a4d0000u | host)}; }

std::atomic<bool> g_stop{false};
std::atomic<long> g_calls{0}, g_greeted{0};  // of the crowd

// One caller of the origin `from` at a time: it names the conference before its greeting comes
// and stalls in the key check, calling again when ended.
void staller(in_addr from, int port) {
  while (!g_stop) {
    int fd = call_from(from, port);
    if (fd < 0) continue;
    send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
    send(fd, "conf123", 8, MSG_NOSIGNAL);
    ++g_calls;
    bool ok;
    if (read_nul_string(fd, &ok, 2000) == kMiniCoordinatorIdentity && ok) ++g_greeted;
    while (!g_stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      if (recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    close(fd);
  }
}

// Callers naming a wrong conference, from `sources` sources in turn (this thread takes every
// step-th from first): remote addresses, or local users (this thread's sockets are theirs).
void failer(int first, int step, int sources, bool local_users, int port) {
  for (int i = first; !g_stop; i = (i + step) % sources) {
    if (local_users) syscall(SYS_setfsuid, 20000 + i);
    int fd = call_from(local_users ? in_addr{} : addr(256 + static_cast<uint32_t>(i)), port);
    if (fd < 0) continue;
    ++g_calls;
    bool ok;
    if (read_nul_string(fd, &ok, 5000) == kMiniCoordinatorIdentity && ok) {
      ++g_greeted;
      send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
      send(fd, "guess", 6, MSG_NOSIGNAL);
      char buf[64];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    close(fd);
  }
}

struct Pairing {
  double ms;     // to its pairing, or to giving up at 10 s
  int attempt;   // the one that paired
  bool paired;
};

// One viewer as a process of its own (no key derivation cached), joining again until it pairs
// or 10 s have passed.
Pairing viewer(const char* host, int port) {
  int out[2];
  Pairing p{0, 0, false};
  if (pipe(out) != 0) return p;
  const pid_t pid = fork();
  if (pid == 0) {
    const auto t0 = Clock::now();
    for (int attempt = 1;; ++attempt) {
      Viewer_result r;
      r.token = "honest";
      joinwire(host, "nick", "conf123", "key1", port, &token_viewer, &r);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r.swapped || ms > 10000) {
        const Pairing mine{ms, attempt, r.swapped.load()};
        (void)!write(out[1], &mine, sizeof mine);
        _exit(0);
      }
    }
  }
  close(out[1]);
  if (pid > 0 && read(out[0], &p, sizeof p) != sizeof p) p = {0, 0, false};
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return p;
}

// This process in a network namespace of its own, loopback up with 10.77.0.1/16 on it.
bool private_net() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  std::strncpy(req.ifr_name, "lo:77", IFNAMSIZ - 1);
  auto* a = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  a->sin_family = AF_INET;
  a->sin_addr = addr(1);
  ok = ok && ioctl(fd, SIOCSIFADDR, &req) == 0;
  a->sin_addr.s_addr = htonl(0xffff0000);
  ok = ok && ioctl(fd, SIOCSIFNETMASK, &req) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A fresh application (a child running the mini coordinator); its port, 0 when it did not start.
int start_application(pid_t* pid) {
  int port_pipe[2];
  if (pipe(port_pipe) != 0) return 0;
  *pid = fork();
  if (*pid == 0) {
    set_bridge_callback(&token_bridge);
    int port = run_mini_coordinator("SingleSignOnconf123:key1");
    (void)!write(port_pipe[1], &port, sizeof port);
    for (;;) pause();
  }
  int port = 0;
  if (*pid < 0 || read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
  close(port_pipe[0]);
  close(port_pipe[1]);
  return port;
}

void crowd_point(const std::string& name, const std::string& what, int seconds) {
  pid_t app = 0;
  const int port = start_application(&app);
  if (port == 0) {
    bench_report::line("%s: skipped (the application did not start)", name.c_str());
    return;
  }
  g_stop = false;
  g_calls = g_greeted = 0;
  std::vector<std::thread> crowd;
  if (name == "many origins") {
    for (uint32_t i = 0; i < 40; ++i) crowd.emplace_back(staller, addr(10 + i), port);
  } else if (name != "anchor") {
    const bool local = name == "local users";
    const int sources = local ? 300 : 356;
    for (int t = 0; t < 8; ++t) crowd.emplace_back(failer, t, 8, sources, local, port);
  }
  if (!crowd.empty()) std::this_thread::sleep_for(std::chrono::seconds(2));  // it churns first
  const long calls0 = g_calls, greeted0 = g_greeted;
  const auto t0 = Clock::now();
  std::vector<Pairing> pairings;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    pairings.push_back(viewer(pairings.size() % 2 ? "10.77.0.1" : "127.0.0.1", port));
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long calls = g_calls - calls0, greeted = g_greeted - greeted0;
  g_stop = true;
  for (auto& t : crowd) t.join();
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);

  int first = 0, unpaired = 0;
  double total = 0, worst = 0;
  for (const Pairing& p : pairings) {
    first += p.paired && p.attempt == 1;
    unpaired += !p.paired;
    total += p.ms;
    worst = std::max(worst, p.ms);
  }
  const double n = std::max<double>(1, static_cast<double>(pairings.size()));
  bench_report::heading(name + ": " + what);
  bench_report::line("honest viewers (this host's and a remote one in turn): %zu, %d paired at "
                     "the first attempt, %d not within 10 s",
                     pairings.size(), first, unpaired);
  bench_report::figure("honest pairing, mean", total / n, "ms", 0);
  bench_report::figure("honest pairing, longest", worst, "ms", 0);
  if (!crowd.empty()) {
    bench_report::line("crowd calls answered: %ld of %ld (%.1f a second greeted)", greeted, calls,
                       static_cast<double>(greeted) / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(3, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0 || !private_net()) {
    std::fprintf(stderr, "crowd_origins_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  crowd_point("anchor", "no crowd", seconds);
  crowd_point("many origins",
              "40 remote addresses, one caller each naming the conference and stalling in the "
              "key check, calling again when ended",
              seconds);
  crowd_point("many sources", "356 remote sources in turn, each naming a wrong conference",
              seconds);
  crowd_point("local users", "300 local users in turn, each naming a wrong conference", seconds);
  return 0;
}
