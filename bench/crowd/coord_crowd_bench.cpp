// Crowds against the coordinator's shared places (its data ports and its places), each beside
// honest viewers that pair with an honest sender: for each crowd, how many honest pairings came
// about within 10 s, how long they took, and whether the honest sender stayed registered.
//
//   coord_crowd_bench [--seconds N] [--points 0,1,2,3,4] [--coordinator PATH]
//
// Needs root: it runs in a network namespace of its own, in which every address of 10.9.0.0/16
// is this host's without being loopback, so crowds call from as many remote addresses as they
// like, and local users are played by sockets made under other file-system user ids. Points, each
// on a fresh coordinator (the program given, so an older build can be measured the same way):
//   0 the anchor: honest pairings alone
//   1 keyless viewers of 5 addresses x 4 join the honest conference and never connect
//   2 keyless viewers of 49 addresses x 16, each of a conference of its own, call again every 8 s
//   3 4 local users x 200 idle keyless senders, registering again whenever they are ended
//   4 a local program listens on 19 of the 20 data ports, with no coordinator traffic
// Honest viewers take turns between a remote address and this host. Not a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tests/coord_peer.h"

namespace {

using namespace coord_test;
using Clock = std::chrono::steady_clock;

constexpr int kCoordPort = 7200;
constexpr int kPool = 20;
constexpr int kPairedWithinMs = 10000;
constexpr int kTryLimitMs = 15000;
constexpr int kTryPauseMs = 250;  // between honest tries: a few a second, as people would
constexpr int kSenderAcceptMs = 60000;  // as long as a sender's servicer waits for its viewer
constexpr char kConf[] = "honest";

double since_ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A connection to port on this host from source (a dotted address; "" for loopback).
Peer connect_from(const std::string& source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!source.empty()) {
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return Peer();
    }
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Peer();
  }
  return Peer(fd);
}

// Whether the other end closed the connection, leaving what it sent before unread.
bool ended(const Peer& peer) {
  char byte;
  return recv(peer.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The coordinator program, in this namespace on the default ports.
class Coordinator {
 public:
  explicit Coordinator(const std::string& program) {
    m_pid = fork();
    if (m_pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      setenv("HBQ_COORDINATOR_PORT", std::to_string(kCoordPort).c_str(), 1);
      setenv("HBQ_TOP_PORT", std::to_string(kCoordPort + kPool).c_str(), 1);
      unsetenv("HBQ_WRITE_LOG");
      execl(program.c_str(), "coordinator", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_loopback(kCoordPort);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Coordinator() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

 private:
  pid_t m_pid = -1;
};

// Threads that run until stopped; each body gets the stop flag.
class Threads {
 public:
  ~Threads() { stop(); }
  void add(std::function<void(const std::atomic<bool>&)> body) {
    m_threads.emplace_back([this, body] { body(m_stop); });
  }
  void stop() {
    m_stop.store(true);
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// The honest sender of kConf (this process's user on loopback): approves every nomination,
// listens on each port it is told as a sender's servicer does (until its viewer comes, at most a
// minute), confirms every pairing, and registers again when it loses the coordinator (counted).
void honest_sender(const std::atomic<bool>& stop, std::atomic<int>* joins) {
  while (!stop.load()) {
    Peer sender = Peer::connect_to(kCoordPort);
    if (!sender.ok() || !handshake_sender(sender, kConf)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++*joins;
    std::map<int, Clock::time_point> listeners;  // by descriptor
    while (!stop.load() && !ended(sender)) {
      for (auto it = listeners.begin(); it != listeners.end();) {
        pollfd p{it->first, POLLIN, 0};
        const bool ready = poll(&p, 1, 0) > 0;
        if (!ready && since_ms(it->second) < kSenderAcceptMs) {
          ++it;
          continue;
        }
        if (ready) {
          const int taken = accept(it->first, nullptr, nullptr);
          if (taken >= 0) close(taken);
        }
        close(it->first);
        it = listeners.erase(it);
      }
      auto m = sender.next(20);
      if (!m) continue;
      if (m->rfind("Nominate ", 0) == 0) sender.send("Approve " + word(*m, 1) + " ");
      if (m->rfind("Listen ", 0) == 0) {
        const int fd = listen_on_port(std::atoi(word(*m, 2).c_str()));
        if (fd < 0) {
          sender.send("Port_In_Use " + word(*m, 1) + " " + word(*m, 2));
        } else {
          listeners.emplace(fd, Clock::now());
          sender.send("Listening " + word(*m, 1) + " " + word(*m, 2));
        }
      }
      if (m->rfind("Remoteseat Happy ", 0) == 0)
        sender.send("Sender Happy " + word(*m, 2) + " " + word(*m, 3));
    }
    for (auto& [fd, since] : listeners) close(fd);
  }
}

// One honest viewer of kConf from source: the milliseconds to its farewell, -1 when it was not
// paired within the try's limit.
double honest_try(const std::string& source) {
  const Clock::time_point t0 = Clock::now();
  Peer viewer = connect_from(source, kCoordPort);
  if (!viewer.ok() || !handshake_viewer(viewer, kConf, "honest")) return -1;
  auto connect = viewer.next(kTryLimitMs);
  if (!connect || connect->rfind("Connect ", 0) != 0) return -1;
  Peer data = Peer::connect_to(std::atoi(word(*connect, 2).c_str()));
  if (!data.ok()) return -1;
  viewer.send("Connected " + word(*connect, 1) + " " + word(*connect, 2));
  const int left = kTryLimitMs - static_cast<int>(since_ms(t0));
  auto adios = viewer.next(std::max(left, 1));
  if (!adios || adios->rfind("Adios ", 0) != 0) return -1;
  return since_ms(t0);
}

// Keyless callers that call again as soon as they are ended: viewers of conf (or a conference of
// their own with conf empty), or senders of a conference of their own; each stays at most
// stay_ms (0: until ended). With user set, their sockets are that local user's.
struct Crowd {
  std::string source;  // "" for loopback
  int callers;
  bool senders;
  std::string conf;
  int stay_ms;
  uid_t user;
};

void add_crowd(Threads& threads, const Crowd& c, int id) {
  for (int i = 0; i < c.callers; ++i) {
    const std::string conf = c.conf.empty() ? "own-" + std::to_string(id) + "-" + std::to_string(i)
                                            : c.conf;
    threads.add([c, conf](const std::atomic<bool>& stop) {
      if (c.user) syscall(SYS_setfsuid, c.user);
      while (!stop.load()) {
        Peer p = connect_from(c.source, kCoordPort);
        const bool joined = p.ok() && (c.senders ? handshake_sender(p, conf)
                                                 : handshake_viewer(p, conf, "crowd"));
        if (!joined) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        const Clock::time_point t0 = Clock::now();
        while (!stop.load() && !p.closed_within(100)) {
          if (c.stay_ms && since_ms(t0) >= c.stay_ms) break;
        }
      }
    });
  }
}

std::string address(int a, int b) { return "10.9." + std::to_string(a) + "." + std::to_string(b); }

struct Point {
  int number;
  const char* what;
  std::function<void(Threads&, std::vector<int>*)> crowd;  // starts it; may hold descriptors
};

void run_point(const Point& point, const std::string& program, int seconds) {
  Coordinator coordinator(program);
  Threads threads;
  std::atomic<int> joins{0};
  threads.add([&joins](const std::atomic<bool>& stop) { honest_sender(stop, &joins); });
  std::vector<int> held;
  if (point.crowd) point.crowd(threads, &held);
  // Let the crowd settle in before the first honest viewer.
  std::this_thread::sleep_for(std::chrono::seconds(point.crowd ? 5 : 1));
  std::vector<double> remote, local;
  int tries = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const bool from_remote = tries++ % 2 == 0;
    const double ms = honest_try(from_remote ? address(200, 1) : "");
    (from_remote ? remote : local).push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(kTryPauseMs));
  }
  const auto report = [](const char* who, std::vector<double> t) {
    const size_t within = static_cast<size_t>(
        std::count_if(t.begin(), t.end(), [](double ms) { return ms >= 0 && ms <= kPairedWithinMs; }));
    std::sort(t.begin(), t.end());
    const double worst = t.empty() ? 0 : (t.front() < 0 ? -1 : t.back());
    std::vector<double> paired;
    for (double ms : t) {
      if (ms >= 0) paired.push_back(ms);
    }
    const double median = paired.empty() ? -1 : paired[paired.size() / 2];
    char worst_text[32] = "not paired";
    if (worst >= 0) std::snprintf(worst_text, sizeof worst_text, "%.3f s", worst / 1000.0);
    char median_text[32] = "-";
    if (median >= 0) std::snprintf(median_text, sizeof median_text, "%.3f s", median / 1000.0);
    std::printf("    %s viewers: %zu of %zu paired within 10 s; median %s, worst %s\n", who,
                within, t.size(), median_text, worst_text);
  };
  std::printf("point %d: %s\n", point.number, point.what);
  report("remote", remote);
  report("local", local);
  std::printf("    honest sender registered %d time(s)\n", joins.load());
  std::fflush(stdout);
  threads.stop();
  for (int fd : held) close(fd);
}

bool set_up_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip route add local 10.9.0.0/16 dev lo") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::string program = COORDINATOR_BIN;
  std::vector<int> points = {0, 1, 2, 3, 4};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--coordinator") {
      program = argv[i + 1];
    } else if (flag == "--points") {
      points.clear();
      for (const char* at = argv[i + 1]; *at;) {
        points.push_back(std::atoi(at));
        at = std::strchr(at, ',');
        if (!at) break;
        ++at;
      }
    } else {
      std::fprintf(stderr, "usage: coord_crowd_bench [--seconds N] [--points LIST] "
                           "[--coordinator PATH]\n");
      return 2;
    }
  }
  if (geteuid() != 0 || !set_up_namespace()) {
    std::fprintf(stderr, "coord_crowd_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  signal(SIGPIPE, SIG_IGN);

  const Point all[] = {
      {0, "the anchor: honest pairings alone", nullptr},
      {1, "keyless viewers of 5 addresses x 4 join the honest conference, never connect",
       [](Threads& t, std::vector<int>*) {
         for (int a = 1; a <= 5; ++a) add_crowd(t, {address(1, a), 4, false, kConf, 0, 0}, a);
       }},
      {2, "keyless viewers of 49 addresses x 16 of conferences of their own, again every 8 s",
       [](Threads& t, std::vector<int>*) {
         for (int a = 1; a <= 49; ++a) add_crowd(t, {address(2, a), 16, false, "", 8000, 0}, a);
       }},
      {3, "4 local users x 200 idle keyless senders, registering again when ended",
       [](Threads& t, std::vector<int>*) {
         for (int u = 0; u < 4; ++u) add_crowd(t, {"", 200, true, "", 0, uid_t(3001 + u)}, u);
       }},
      {4, "a local program listens on 19 of the 20 data ports",
       [](Threads&, std::vector<int>* held) {
         for (int port = kCoordPort + 1; port < kCoordPort + kPool; ++port) {
           const int fd = listen_on_port(port);
           if (fd >= 0) held->push_back(fd);
         }
       }},
  };
  for (int number : points) {
    for (const Point& point : all) {
      if (point.number == number) run_point(point, program, seconds);
    }
  }
  return 0;
}
