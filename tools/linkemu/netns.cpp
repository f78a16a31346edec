// linkemu --netns: the link's set-up (single-threaded, before anything else runs), the command's
// start, and the one-thread event loop that carries packets between the two TUN devices.
#include "tools/linkemu/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace zyk::linkemu {

namespace {

// The sender's datagrams (about 1250 bytes) pass unfragmented.
constexpr int kMtu = 1500;
// The kernel's queue in front of each TUN device, in packets: a late wake-up of the loop on a busy
// machine must not lose packets before the emulated link decides their fate.
constexpr int kTxQueuePackets = 4096;
// Packets read from one device, and items written, per wake-up; the loop comes back at once.
constexpr int kPacketsPerWakeup = 256;
constexpr size_t kPacketBytes = 65536;
// A command asked to end gets this long before it is killed.
constexpr int64_t kStopGraceNs = 5 * platform::kTicksPerSecond;
// After the command ended its last packets (a FIN, a goodbye) still cross, for at most this long.
constexpr int64_t kDrainNs = 2 * platform::kTicksPerSecond;
// A wait of the loop ends at least this often (a bound, not a timer anything relies on).
constexpr int64_t kMaxWaitNs = platform::kTicksPerSecond;
constexpr uint8_t kProtocolUdp = 17;
constexpr const char* kInnerDevice = "linkemu0";  // alone in its namespace

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string address_text(in_addr a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool fail(std::string* why, const std::string& what) {
  *why = what + ": " + strerror(errno);
  return false;
}

bool set_address(int sock, const char* device, unsigned long request, in_addr a,
                 std::string* why) {
  ifreq req{};
  strncpy(req.ifr_name, device, IFNAMSIZ - 1);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  memcpy(&req.ifr_addr, &sin, sizeof sin);
  return ioctl(sock, request, &req) == 0 || fail(why, std::string("address of ") + device);
}

// Brings a device up in the namespace of sock, with the given addresses (a device of its own
// namespace's loopback takes none).
bool bring_up(int sock, const char* device, const in_addr* local, const in_addr* peer,
              std::string* why) {
  ifreq req{};
  strncpy(req.ifr_name, device, IFNAMSIZ - 1);
  if (local) {
    // On a point-to-point device the address gets a /32 and the peer a host route: nothing
    // else of 10.0.0.0/8 is claimed.
    if (!set_address(sock, device, SIOCSIFADDR, *local, why) ||
        !set_address(sock, device, SIOCSIFDSTADDR, *peer, why)) {
      return false;
    }
    req.ifr_mtu = kMtu;
    if (ioctl(sock, SIOCSIFMTU, &req) != 0) return fail(why, std::string("mtu of ") + device);
    req.ifr_qlen = kTxQueuePackets;
    if (ioctl(sock, SIOCSIFTXQLEN, &req) != 0) return fail(why, std::string("queue of ") + device);
  }
  if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) return fail(why, std::string("flags of ") + device);
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(sock, SIOCSIFFLAGS, &req) != 0) return fail(why, std::string("bringing up ") + device);
  return true;
}

// A TUN device in the caller's current namespace, configured there; -1 with the reason.
int make_tun(const char* device, in_addr local, in_addr peer, std::string* why) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail(why, "/dev/net/tun");
    return -1;
  }
  ifreq req{};
  strncpy(req.ifr_name, device, IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ioctl(fd, TUNSETIFF, &req) != 0) {
    fail(why, std::string("creating ") + device);
  } else if (sock.fd < 0) {
    fail(why, "socket");
  } else if (bring_up(sock.fd, device, &local, &peer, why)) {
    return fd;
  }
  close(fd);
  return -1;
}

struct Link {
  NetnsAddresses addresses;
  Fd tun[2];  // kForward reads the command's packets from tun[0]; kBack reads tun[1]
  Fd inner_ns;
};

// Exit status 0 when made, 2 without the privilege, 1 otherwise; the reason in *why.
int make_link(Link* link, std::string* why) {
  link->addresses = netns_addresses(getpid());
  const NetnsAddresses& a = link->addresses;
  Fd own(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (own.fd < 0) return fail(why, "/proc/self/ns/net"), 1;
  if (unshare(CLONE_NEWNET) != 0) {
    fail(why, "--netns needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN): unshare(CLONE_NEWNET)");
    return 2;
  }
  {
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0 || !bring_up(sock.fd, "lo", nullptr, nullptr, why)) return 1;
  }
  link->tun[kForward].fd = make_tun(kInnerDevice, a.inner, a.outer, why);
  link->inner_ns.fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (link->inner_ns.fd < 0 && why->empty()) fail(why, "/proc/self/ns/net of the new namespace");
  if (setns(own.fd, CLONE_NEWNET) != 0) return fail(why, "back to our namespace"), 1;
  if (link->tun[kForward].fd < 0 || link->inner_ns.fd < 0) return 1;
  link->tun[kBack].fd = make_tun(a.outer_device.c_str(), a.outer, a.inner, why);
  return link->tun[kBack].fd < 0 ? 1 : 0;
}

// In the child between fork and exec. linkemu has one thread, so the heap and the environment
// are safe to use here.
[[noreturn]] void exec_command(const Link& link, const Cli& cli, const sigset_t& old_mask) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // linkemu killed outright takes the command along
  if (setns(link.inner_ns.fd, CLONE_NEWNET) != 0) {
    perror("linkemu: setns into the command's namespace");
    _exit(127);
  }
  setenv("LINKEMU_PEER", address_text(link.addresses.outer).c_str(), 1);
  setenv("LINKEMU_SELF", address_text(link.addresses.inner).c_str(), 1);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  std::vector<char*> argv;
  for (const std::string& arg : cli.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  fprintf(stderr, "linkemu: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

// The loop on linkemu's main thread: packets, the command's end and the stop signals.
class Loop {
 public:
  Loop(const Options& o, Link& link, pid_t child, int signals)
      : m_dir{Direction(link_params(o), o.seed), Direction(link_params(o), o.seed ^ kBackSeedMix)},
        m_link(link),
        m_child(child),
        m_signals(signals),
        m_buffer(kPacketBytes) {}

  // Returns the command's wait status once it was reaped and what it sent last crossed.
  int run(int64_t end) {
    int64_t now = platform::monotonic_ticks();
    while (m_status < 0 || (now < m_drain_until && !drained())) {
      if (m_status < 0 && m_stop_at == 0 && now >= end) {
        fprintf(stderr, "linkemu: --seconds passed, ending the command\n");
        stop(now);
      }
      if (m_stop_at != 0 && !m_killed && now >= m_stop_at + kStopGraceNs) {
        kill(m_child, SIGKILL);
        m_killed = true;
      }
      const bool more = deliver(now);
      pollfd pfd[3] = {{m_link.tun[kForward].fd, POLLIN, 0},
                       {m_link.tun[kBack].fd, POLLIN, 0},
                       {m_signals, POLLIN, 0}};
      int64_t wake = std::min(m_dir[0].next_due(), m_dir[1].next_due());
      // Once killed, only the command's end is awaited (SIGKILL always ends it).
      if (!m_killed) wake = std::min(wake, m_stop_at ? m_stop_at + kStopGraceNs : end);
      if (m_status >= 0) wake = std::min(wake, m_drain_until);
      const int64_t wait = more ? 0 : std::clamp<int64_t>(wake - now, 0, kMaxWaitNs);
      timespec ts{time_t(wait / platform::kTicksPerSecond),
                  long(wait % platform::kTicksPerSecond)};
      if (ppoll(pfd, 3, &ts, nullptr) < 0 && errno != EINTR) {
        fprintf(stderr, "linkemu: poll failed: %s\n", strerror(errno));
        if (!m_killed) kill(m_child, SIGKILL);
        m_killed = true;
        m_drain_until = now;
      }
      now = platform::monotonic_ticks();
      for (int d = 0; d < 2; ++d) {
        if (pfd[d].revents & POLLIN) take(d, now);
      }
      if (pfd[2].revents & POLLIN) on_signal(now);
    }
    return m_status;
  }

  DirectionCounts counts(int d) const { return m_dir[d].counts(); }

 private:
  void take(int d, int64_t now) {
    for (int i = 0; i < kPacketsPerWakeup; ++i) {
      const ssize_t n = read(m_link.tun[d].fd, m_buffer.data(), m_buffer.size());
      if (n <= 0) return;
      const uint8_t* p = m_buffer.data();
      if (n < 20 || p[0] >> 4 != 4) continue;  // IPv4 only
      if (p[9] == kProtocolUdp) {
        m_dir[d].push_datagram(now, 0, 0, p, size_t(n));
      } else {
        m_dir[d].push_packet(now, p, size_t(n));
      }
    }
  }

  // Writes what is due; true when more is due than one wake-up may write.
  bool deliver(int64_t now) {
    Item item;
    for (int d = 0; d < 2; ++d) {
      const int out = m_link.tun[1 - d].fd;
      for (int i = 0; i < kPacketsPerWakeup; ++i) {
        if (!m_dir[d].pop_due(now, &item)) break;
        const bool ok = write(out, item.data.data(), item.data.size()) ==
                        ssize_t(item.data.size());
        if (item.datagram) {
          ok ? m_dir[d].sent_datagram(item.data.size())
             : m_dir[d].dropped_datagram(item.data.size());
        } else {
          ok ? m_dir[d].written_packet(item.data.size()) : m_dir[d].discarded(item.data.size());
        }
      }
    }
    return std::min(m_dir[0].next_due(), m_dir[1].next_due()) <= now;
  }

  void on_signal(int64_t now) {
    signalfd_siginfo info;
    while (read(m_signals, &info, sizeof info) == ssize_t(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        int status = 0;
        if (m_status < 0 && waitpid(m_child, &status, WNOHANG) == m_child) {
          m_status = status;
          m_drain_until = now + kDrainNs;
          m_killed = true;  // nothing left to end
        }
      } else if (m_stop_at == 0) {
        stop(now);
      }
    }
  }

  bool drained() const {
    return m_dir[0].next_due() == INT64_MAX && m_dir[1].next_due() == INT64_MAX;
  }

  void stop(int64_t now) {
    m_stop_at = now;
    if (m_status < 0) kill(m_child, SIGTERM);  // a reaped pid may be another process's by now
  }

  Direction m_dir[2];
  Link& m_link;
  pid_t m_child;
  int m_signals;
  std::vector<uint8_t> m_buffer;
  int64_t m_stop_at = 0;  // when the command was asked to end; 0 while it runs
  bool m_killed = false;
  int m_status = -1;
  int64_t m_drain_until = 0;  // once the command ended: the last packets' deadline
};

}  // namespace

NetnsAddresses netns_addresses(pid_t pid) {
  NetnsAddresses a;
  const uint32_t base = 0x0A000000u | ((uint32_t(pid) << 2) & 0x00FFFFFCu);
  a.outer.s_addr = htonl(base + 1);
  a.inner.s_addr = htonl(base + 2);
  a.outer_device = "linkemu" + std::to_string(pid);
  return a;
}

std::string format_netns_counts(const NetnsAddresses& a, const DirectionCounts counts[2]) {
  const std::string outer = address_text(a.outer), inner = address_text(a.inner);
  std::string text;
  char line[512];
  for (int d = 0; d < 2; ++d) {
    const DirectionCounts& k = counts[d];
    snprintf(line, sizeof line,
             "linkemu: %s %s -> %s: datagrams in %" PRIu64 " out %" PRIu64 " lost %" PRIu64
             " reordered %" PRIu64 " duplicated %" PRIu64 " dropped %" PRIu64
             "; other packets in %" PRIu64 " out %" PRIu64 " dropped %" PRIu64
             "; peak queued %" PRIu64 "\n",
             d == kForward ? "forward" : "back", d == kForward ? inner.c_str() : outer.c_str(),
             d == kForward ? outer.c_str() : inner.c_str(), k.datagrams_in, k.datagrams_out,
             k.lost, k.reordered, k.duplicated, k.dropped, k.packets_in, k.packets_out,
             k.packets_dropped, k.peak_queued);
    text += line;
  }
  return text;
}

int run_netns(const Cli& cli) {
  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &stop_signals, &old_mask);
  signal(SIGPIPE, SIG_IGN);

  Link link;
  std::string why;
  const int made = make_link(&link, &why);
  if (made != 0) {
    fprintf(stderr, "linkemu: %s\n", why.c_str());
    return made;
  }
  Fd signals(signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals.fd < 0) {
    perror("linkemu: signalfd");
    return 1;
  }
  const NetnsAddresses& a = link.addresses;
  fprintf(stderr, "linkemu: ready netns %s (LINKEMU_PEER, %s) <-> %s (LINKEMU_SELF)\n",
          address_text(a.outer).c_str(), a.outer_device.c_str(), address_text(a.inner).c_str());
  fflush(stderr);
  fflush(stdout);
  const int64_t end =
      platform::monotonic_ticks() + int64_t(cli.seconds) * platform::kTicksPerSecond;
  const pid_t child = fork();
  if (child < 0) {
    perror("linkemu: fork");
    return 1;
  }
  if (child == 0) exec_command(link, cli, old_mask);

  Loop loop(cli.options, link, child, signals.fd);
  const int status = loop.run(end);
  const DirectionCounts counts[2] = {loop.counts(kForward), loop.counts(kBack)};
  const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  fputs(format_netns_counts(a, counts).c_str(), stderr);
  fprintf(stderr, "linkemu: command ended with status %d\n", code);
  return code;
}

}  // namespace zyk::linkemu
