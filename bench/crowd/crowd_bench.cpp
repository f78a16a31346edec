// Crowds of keyless callers at the coordinator and at a sender's mini coordinator, each beside
// honest viewers (and senders) that pair through them: for each crowd, how many honest pairings
// came about and how long they took, and what the shared program paid (CPU, memory, threads,
// descriptors, lines on its standard error stream).
//
//   crowd_bench [--seconds N] [--points 1,2,...] [--coordinator PATH]
//               [--app-netns NAME --remote-netns NAME,NAME --app-addresses A,B]
//               [--other-uid UID] [--crowd-uid UID] [--plugin-app SCRIPT --build-dir DIR]
//
// The local crowds call as --crowd-uid (a user of their own, as a crowd of this process's user
// cannot be told apart from its honest viewers). Points (each on a fresh coordinator or
// application):
//   0 the anchor: honest pairings on a coordinator nobody else calls (at most 10 s)
//   1 data ports: keyless senders answer every Listen with Port_In_Use
//   2 local senders: 1,000 idle keyless senders, then a new honest sender of another local user
//   3 mini coordinator: 16 callers from each remote origin stall in the key check
//   4 mini coordinator: the same origins send one byte (or only the identity) per connection
//   5 coordinator: 8 keyless callers repeat Listening for a pairing of their own
//   6 mini coordinator: callers from each remote origin name another conference
//   7 mini coordinator: 16 viewers with the key join, take a frame and leave, over and over
//   8 the plug-in: hbq_host (DIR/bin) joins a real sending program alone (the anchor), then
//     beside the crowds of points 3, 4 and 6; frames it rendered, as a ratio of the anchor's
// The application of points 3, 4, 6 and 7 is a child process running the mini coordinator in
// the network namespace --app-netns; its remote crowds call from the --remote-netns namespaces
// (run_crowd_bench.sh makes them). Without them those points are skipped. Point 8's application
// is SCRIPT (bench/crowd/plugin_app.sh: gltest with the interceptor on a private Xvfb) in that
// namespace, and hbq_host joins it there over loopback; without SCRIPT it is skipped.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "protocol/bridge.h"
#include "protocol/mini_coordinator.h"
#include "protocol/tests/coord_peer.h"
#include "protocol/tests/token_peer.h"
#include "protocol/viewer/joinwire.h"

namespace {

using namespace coord_test;
using namespace token_peer;
using Clock = std::chrono::steady_clock;

constexpr int kPool = 20;
constexpr int kPairedWithinMs = 10000;
constexpr char kConf[] = "conf123";
constexpr char kKey[] = "key1";
constexpr char kAuth[] = "SingleSignOnconf123:key1";

struct Options {
  int seconds = 30;
  std::vector<int> points = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::string program = COORDINATOR_BIN;
  std::string app_netns;
  std::vector<std::string> remote_netns;
  std::vector<std::string> app_addresses;  // the application's address as each origin reaches it
  uid_t other_uid = 0;
  uid_t crowd_uid = 0;  // the local crowds' user; the honest viewers are this process's own
  std::string plugin_app;  // point 8's application script, run with build_dir
  std::string build_dir;   // where point 8 finds hbq_host
};

double since_ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Moves the calling thread into a network namespace by name; true on success.
bool enter_netns(const std::string& name) {
  if (name.empty()) return true;
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

int connect_to_address(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- What the shared program pays ------------------------------------------------------------

struct Proc_sample {
  long rss_kib = 0;
  int threads = 0;
  int fds = 0;
  long cpu_ticks = 0;
};

// User and system ticks of the process (or of one of its threads) from its stat file.
long stat_ticks(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  long ticks = 0;
  if (close_paren != std::string::npos) {
    std::istringstream fields(text.substr(close_paren + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::atol(f.c_str());
    }
  }
  return ticks;
}

// Ticks of each thread of the process, by thread id.
std::map<long, long> thread_ticks(pid_t pid) {
  std::map<long, long> ticks;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ticks[std::atol(e->d_name)] = stat_ticks(tasks + "/" + e->d_name + "/stat");
    }
    closedir(d);
  }
  return ticks;
}

Proc_sample sample(pid_t pid) {
  Proc_sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  s.cpu_ticks = stat_ticks("/proc/" + std::to_string(pid) + "/stat");
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d)) ++s.fds;
    closedir(d);
    s.fds -= 2;
  }
  return s;
}

// Counts the lines and bytes a child writes on its standard error stream.
class Line_counter {
 public:
  explicit Line_counter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
  ~Line_counter() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  long lines() const { return m_lines; }
  long bytes() const { return m_bytes; }
  long containing(const std::string& needle) {
    std::lock_guard<std::mutex> hold(m_lock);
    long n = 0;
    for (size_t at = m_tail.find(needle); at != std::string::npos; at = m_tail.find(needle, at + 1))
      ++n;
    return n + m_counted_before;
  }
  void watch(const std::string& needle) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_needle = needle;
  }

 private:
  void run() {
    char buf[65536];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) break;
      m_bytes += n;
      m_lines += std::count(buf, buf + n, '\n');
      std::lock_guard<std::mutex> hold(m_lock);
      m_tail.append(buf, size_t(n));
      // Only a window is kept; what leaves it is counted first.
      if (m_tail.size() > (1u << 20)) {
        const size_t cut = m_tail.size() - 4096;
        if (!m_needle.empty()) {
          const std::string gone = m_tail.substr(0, cut);
          for (size_t at = gone.find(m_needle); at != std::string::npos;
               at = gone.find(m_needle, at + 1))
            ++m_counted_before;
        }
        m_tail.erase(0, cut);
      }
    }
  }
  const int m_fd;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_lines{0};
  std::atomic<long> m_bytes{0};
  std::mutex m_lock;
  std::string m_tail;
  std::string m_needle;
  long m_counted_before = 0;
  std::thread m_thread;
};

// Samples a process once a second for the whole point; keeps the peaks.
class Watch {
 public:
  explicit Watch(pid_t pid)
      : m_pid(pid), m_first(sample(pid)), m_first_threads(thread_ticks(pid)), m_start(Clock::now()) {
    m_peak = m_first;
    m_thread = std::thread([this] { run(); });
  }
  ~Watch() { stop(); }
  void stop() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_thread.join();
    m_last = sample(m_pid);
    m_wall_s = since_ms(m_start) / 1000.0;
    // The busiest of the threads that lived through the point (an accept thread, a dispatcher).
    for (const auto& [tid, ticks] : thread_ticks(m_pid)) {
      auto first = m_first_threads.find(tid);
      if (first != m_first_threads.end()) m_busiest_ticks = std::max(m_busiest_ticks, ticks - first->second);
    }
  }
  void report(const std::string& point) const {
    const double cpu = 100.0 * double(m_last.cpu_ticks - m_first.cpu_ticks) /
                       double(sysconf(_SC_CLK_TCK)) / std::max(m_wall_s, 0.001);
    bench_report::line("%s: CPU %.0f %% over %.0f s; RSS %.1f MiB at start, %.1f MiB peak, %.1f "
                       "MiB at end; threads %d at start, %d peak, %d at end; descriptors %d peak",
                       point.c_str(), cpu, m_wall_s, m_first.rss_kib / 1024.0,
                       m_peak.rss_kib / 1024.0, m_last.rss_kib / 1024.0, m_first.threads,
                       m_peak.threads, m_last.threads, m_peak.fds);
    bench_report::line("%s: busiest thread that lived through the point: CPU %.0f %%", point.c_str(),
                       100.0 * double(m_busiest_ticks) / double(sysconf(_SC_CLK_TCK)) /
                           std::max(m_wall_s, 0.001));
  }

 private:
  void run() {
    while (!m_stop) {
      for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Proc_sample s = sample(m_pid);
      m_peak.rss_kib = std::max(m_peak.rss_kib, s.rss_kib);
      m_peak.threads = std::max(m_peak.threads, s.threads);
      m_peak.fds = std::max(m_peak.fds, s.fds);
    }
  }
  const pid_t m_pid;
  Proc_sample m_first, m_peak, m_last;
  std::map<long, long> m_first_threads;
  long m_busiest_ticks = 0;
  Clock::time_point m_start;
  double m_wall_s = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Honest tries: how many paired, how many within the target, median and slowest time.
class Tries {
 public:
  void add(bool paired, double ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_tries;
    if (paired) m_ms.push_back(ms);
  }
  void report(const std::string& point, const std::string& who) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::sort(m_ms.begin(), m_ms.end());
    const long within = std::count_if(m_ms.begin(), m_ms.end(),
                                      [](double ms) { return ms <= kPairedWithinMs; });
    bench_report::line("%s: %s paired within 10 s %ld of %d (paired at all %zu); pairing time "
                       "median %.0f ms, slowest %.0f ms",
                       point.c_str(), who.c_str(), within, m_tries, m_ms.size(),
                       m_ms.empty() ? 0.0 : m_ms[m_ms.size() / 2],
                       m_ms.empty() ? 0.0 : m_ms.back());
  }

 private:
  std::mutex m_lock;
  int m_tries = 0;
  std::vector<double> m_ms;
};

// A program this benchmark starts (stopped by its pid), the port it serves on, and the lines
// of its standard error stream.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  Line_counter& lines() { return *m_lines; }

 protected:
  pid_t m_pid = -1;
  int m_port = 0;
  std::unique_ptr<Line_counter> m_lines;
};

// ---- The coordinator ---------------------------------------------------------------------------

class Coordinator : public Child {
 public:
  explicit Coordinator(const std::string& program) {
    m_port = free_port();
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(err[1], 2);
      setenv("HBQ_COORDINATOR_PORT", std::to_string(m_port).c_str(), 1);
      setenv("HBQ_TOP_PORT", std::to_string(m_port + kPool).c_str(), 1);
      unsetenv("HBQ_WRITE_LOG");
      execl(program.c_str(), "coordinator", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    m_lines = std::make_unique<Line_counter>(err[0]);
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_loopback(m_port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// A socket of the given user (0: this process's own) made on this thread.
Peer connect_as(int port, uid_t user) {
  const int before = user ? int(syscall(SYS_setfsuid, user)) : 0;
  Peer p = Peer::connect_to(port);
  if (user) syscall(SYS_setfsuid, before);
  return p;
}

// One honest sender (of `user`) and honest viewers pairing with it one after another, each try
// with a fresh viewer. The sender listens on the data port it is given, as a real one does, and
// joins again when it loses the coordinator (counted).
class Honest_pairs {
 public:
  Honest_pairs(int port, uid_t sender_user, Tries& tries)
      : m_port(port), m_user(sender_user), m_tries(tries), m_thread([this] { run(); }) {}
  ~Honest_pairs() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int sender_joins() const { return m_joins; }

 private:
  static constexpr int kStepMs = 15000;

  bool join_sender(Peer& sender) {
    sender = connect_as(m_port, m_user);
    if (!sender.ok() || !handshake_sender(sender, "honest")) return false;
    ++m_joins;
    return true;
  }

  // The next message within a step; nullopt also once stopped.
  std::optional<std::string> next(Peer& peer) {
    const auto start = Clock::now();
    while (!m_stop && since_ms(start) < kStepMs) {
      if (auto m = peer.next(100)) return m;
      pollfd p{peer.fd(), POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) > 0 && recv(peer.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
    }
    return std::nullopt;
  }

  // true when the sender is still usable afterwards.
  bool pair_one(Peer& sender, int n) {
    const auto start = Clock::now();
    Peer viewer = Peer::connect_to(m_port);
    bool paired = false;
    bool sender_ok = true;
    // A try cut short by the end of the point counts only when it was already late.
    const auto fail = [&] {
      if (!m_stop || since_ms(start) > kPairedWithinMs) m_tries.add(false, since_ms(start));
      return sender_ok;
    };
    if (!viewer.ok() || !handshake_viewer(viewer, "honest", "v" + std::to_string(n))) return fail();
    auto m = next(sender);
    if (!m) return sender_ok = false, fail();
    if (m->rfind("Nominate ", 0) != 0) return fail();
    const std::string V = word(*m, 1);
    sender.send("Approve " + V + " ");
    int listener = -1;
    std::string P;
    for (int i = 0; i < kPool + 1 && listener < 0; ++i) {
      m = next(sender);
      if (!m) return sender_ok = false, fail();
      if (m->rfind("Listen ", 0) != 0) return fail();
      P = word(*m, 2);
      int port_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(std::atoi(P.c_str())));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(port_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(port_listener, 1) == 0) {
        listener = port_listener;
      } else {
        close(port_listener);
        sender.send("Port_In_Use " + V + " " + P);
      }
    }
    if (listener < 0) return fail();
    sender.send("Listening " + V + " " + P);
    m = next(viewer);
    if (m && m->rfind("Connect ", 0) == 0) {
      viewer.send("Connected " + word(*m, 1) + " " + P);
      m = next(sender);
      if (m == "Remoteseat Happy " + V + " " + P) {
        sender.send("Sender Happy " + V + " " + P);
        paired = next(viewer) == "Adios " + V + " ";
      } else if (!m) {
        sender_ok = false;
      }
    }
    close(listener);
    if (!paired) return fail();
    m_tries.add(true, since_ms(start));
    return true;
  }

  void run() {
    Peer sender;
    bool have = false;
    for (int n = 0; !m_stop; ++n) {
      if (!have && !(have = join_sender(sender))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      have = pair_one(sender, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  const int m_port;
  const uid_t m_user;
  Tries& m_tries;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_joins{0};
  std::thread m_thread;
};

// Keyless senders of a conference of their own, each with a viewer of its own: point 1 answers
// every Listen with Port_In_Use, point 5 repeats Listening for its one pairing as fast as TCP
// takes it.
class Liar {
 public:
  enum Kind { port_in_use, listening_repeat };
  Liar(int port, Kind kind, int n, uid_t user)
      : m_port(port), m_kind(kind), m_conf("crowd-" + std::to_string(n)), m_user(user),
        m_thread([this] { run(); }) {}
  ~Liar() {
    m_stop = true;
    m_thread.join();
  }
  uint64_t sent() const { return m_sent; }
  int hung_up() const { return m_hung_up; }

 private:
  void drain(Peer& viewer) {
    char buf[65536];
    while (recv(viewer.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  void one_connection() {
    Peer sender = Peer::connect_to(m_port);
    if (!sender.ok() || !handshake_sender(sender, m_conf)) return;
    Peer viewer = Peer::connect_to(m_port);
    if (!viewer.ok() || !handshake_viewer(viewer, m_conf, "crowd")) return;
    std::string V, P;
    while (!m_stop) {
      drain(viewer);
      auto m = sender.next(200);
      if (!m) {
        pollfd p{sender.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && recv(sender.fd(), nullptr, 0, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        continue;
      }
      if (m->rfind("Nominate ", 0) == 0) {
        sender.send("Approve " + word(*m, 1) + " ");
      } else if (m->rfind("Listen ", 0) == 0) {
        V = word(*m, 1);
        P = word(*m, 2);
        if (m_kind == port_in_use) {
          sender.send("Port_In_Use " + V + " " + P);
          ++m_sent;
        } else {
          break;  // to the repeats
        }
      }
    }
    if (m_kind == listening_repeat && !m_stop && !P.empty()) {
      std::string batch;
      for (int i = 0; i < 128; ++i) batch += "Listening " + V + " " + P + std::string(1, '\0');
      while (!m_stop) {
        drain(viewer);
        pollfd p{sender.fd(), POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) break;
        const ssize_t n = ::send(sender.fd(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        m_sent += uint64_t(n) / (batch.size() / 128);
      }
    }
    if (!m_stop) ++m_hung_up;
  }
  void run() {
    if (m_user) syscall(SYS_setfsuid, m_user);  // this thread's sockets are that user's
    while (!m_stop) {
      one_connection();
      if (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const int m_port;
  const Kind m_kind;
  const std::string m_conf;
  const uid_t m_user;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent{0};
  std::atomic<int> m_hung_up{0};
  std::thread m_thread;
};

void sleep_s(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

void point_lines(const std::string& point, Line_counter& lines, int seconds, const char* whose) {
  bench_report::line("%s: %s lines on its error output %ld (%.0f a second), %.1f MB",
                     point.c_str(), whose, lines.lines(), lines.lines() / double(seconds),
                     lines.bytes() / 1e6);
}

// The anchor: honest pairings on a coordinator that nobody else calls.
void point0(const Options& o) {
  const std::string name = "anchor, no crowd";
  bench_report::heading(name + ": an honest sender and viewers pair one after another");
  Coordinator coord(o.program);
  Watch watch(coord.pid());
  Tries tries;
  {
    Honest_pairs honest(coord.port(), 0, tries);
    sleep_s(std::min(o.seconds, 10));
  }
  watch.stop();
  tries.report(name, "honest viewers");
  watch.report(name + ", coordinator");
}

void point1(const Options& o) {
  const std::string name = "point 1, Port_In_Use liars";
  bench_report::heading(name + ": 4 keyless local senders retire every data port they are "
                               "given; an honest sender and viewers pair one after another");
  Coordinator coord(o.program);
  Watch watch(coord.pid());
  Tries tries;
  uint64_t sent = 0;
  {
    std::vector<std::unique_ptr<Liar>> liars;
    for (int i = 0; i < 4; ++i) liars.push_back(std::make_unique<Liar>(coord.port(), Liar::port_in_use, i, o.crowd_uid));
    sleep_s(2);
    Honest_pairs honest(coord.port(), 0, tries);
    sleep_s(o.seconds);
    honest.stop();
    for (auto& l : liars) sent += l->sent();
  }
  watch.stop();
  tries.report(name, "honest viewers");
  bench_report::line("%s: Port_In_Use answers sent %llu", name.c_str(),
                     static_cast<unsigned long long>(sent));
  watch.report(name + ", coordinator");
  point_lines(name, coord.lines(), o.seconds, "coordinator");
}

void point2(const Options& o) {
  const std::string name = "point 2, idle local senders";
  bench_report::heading(name + ": 1,000 idle keyless senders of this host; then an honest "
                               "sender of another local user and honest viewers");
  Coordinator coord(o.program);
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  Watch watch(coord.pid());
  std::vector<Peer> idle(1000);
  std::atomic<int> admitted{0};
  {
    std::vector<std::thread> joiners;
    for (int t = 0; t < 8; ++t) {
      joiners.emplace_back([&, t] {
        if (o.crowd_uid) syscall(SYS_setfsuid, o.crowd_uid);
        for (size_t i = t; i < idle.size(); i += 8) {
          idle[i] = Peer::connect_to(coord.port());
          if (idle[i].ok() && handshake_sender(idle[i], "idle-" + std::to_string(i))) ++admitted;
        }
      });
    }
    for (auto& j : joiners) j.join();
  }
  sleep_s(1);
  int still = 0;
  for (Peer& p : idle) {
    if (!p.ok()) continue;
    pollfd q{p.fd(), POLLIN, 0};
    char c;
    if (poll(&q, 1, 0) > 0 && recv(p.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) continue;
    ++still;
  }
  bench_report::line("%s: idle senders greeted %d of 1000, still held after 1 s %d", name.c_str(),
                     admitted.load(), still);
  Tries tries;
  int joins = 0;
  int probes = 0, greeted = 0;
  {
    Honest_pairs honest(coord.port(), o.other_uid, tries);
    // Whether a viewer is let in at all, every 2 s, whatever became of the sender (of a
    // conference of its own: it must not take the honest sender's nominations).
    for (int t = 0; t < o.seconds; t += 2) {
      Peer viewer = Peer::connect_to(coord.port());
      ++probes;
      if (viewer.ok() && handshake_viewer(viewer, "probe", "probe")) {
        viewer.send("");  // a byte more, so that a refusal after the greeting shows
        if (!viewer.closed_within(1000)) ++greeted;
      }
      sleep_s(1);
    }
    honest.stop();
    joins = honest.sender_joins();
  }
  watch.stop();
  tries.report(name, "honest viewers");
  bench_report::line("%s: honest viewers let in (held 1 s after their join) %d of %d",
                     name.c_str(), greeted, probes);
  bench_report::line("%s: the honest sender (uid %u) joined %d times (1: it stayed registered)",
                     name.c_str(), unsigned(o.other_uid), joins);
  watch.report(name + ", coordinator");
  point_lines(name, coord.lines(), o.seconds, "coordinator");
  idle.clear();
}

void point5(const Options& o) {
  const std::string name = "point 5, Listening repeats";
  bench_report::heading(name + ": 8 keyless callers, each with a pairing of its own, repeat "
                               "Listening as fast as TCP takes it");
  Coordinator coord(o.program);
  Watch watch(coord.pid());
  Tries tries;
  uint64_t sent = 0;
  int hung = 0;
  {
    std::vector<std::unique_ptr<Liar>> liars;
    for (int i = 0; i < 8; ++i) liars.push_back(std::make_unique<Liar>(coord.port(), Liar::listening_repeat, i, o.crowd_uid));
    Honest_pairs honest(coord.port(), 0, tries);
    sleep_s(o.seconds);
    honest.stop();
    for (auto& l : liars) {
      sent += l->sent();
      hung += l->hung_up();
    }
  }
  watch.stop();
  tries.report(name, "honest viewers");
  bench_report::line("%s: repeats sent %llu, the callers hung up on %d times", name.c_str(),
                     static_cast<unsigned long long>(sent), hung);
  watch.report(name + ", coordinator");
  point_lines(name, coord.lines(), o.seconds, "coordinator");
}

// ---- The application with a mini coordinator ----------------------------------------------------

class Application : public Child {
 public:
  explicit Application(const std::string& netns) {
    int err[2], ready[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(err[1], 2);
      int port = 0;
      if (enter_netns(netns)) {
        set_bridge_callback(&token_bridge);
        port = run_mini_coordinator(kAuth);
      }
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      for (;;) pause();
    }
    close(err[1]);
    close(ready[1]);
    m_lines = std::make_unique<Line_counter>(err[0]);
    if (read(ready[0], &m_port, sizeof m_port) != sizeof m_port) m_port = 0;
    close(ready[0]);
  }
};

// Honest viewers with the key joining through the mini coordinator over loopback in the
// application's namespace, `at_once` at a time, one after another until stopped.
class Sso_viewers {
 public:
  Sso_viewers(const std::string& netns, int port, int at_once, Tries& tries, int pause_ms)
      : m_tries(tries) {
    for (int i = 0; i < at_once; ++i) {
      m_threads.emplace_back([this, netns, port, i, pause_ms] {
        if (!enter_netns(netns)) return;
        for (int n = 0; !m_stop; ++n) {
          Viewer_result r;
          r.token = "viewer-" + std::to_string(i) + "-" + std::to_string(n);
          const auto start = Clock::now();
          joinwire("127.0.0.1", "honest", kConf, kKey, port, &token_viewer, &r);
          m_tries.add(r.swapped, since_ms(start));
          for (int w = 0; w < pause_ms / 50 && !m_stop; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  ~Sso_viewers() { stop(); }
  void stop() {
    m_stop = true;
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }

 private:
  Tries& m_tries;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Keyless callers from a remote namespace: each connects, reads the greeting, sends its words,
// then holds the connection until it is ended, and calls again at once.
class Remote_crowd {
 public:
  enum Kind { key_check_staller, one_byte, identity_only, wrong_id };
  Remote_crowd(const std::string& netns, const std::string& address, int port, int size, Kind kind) {
    for (int i = 0; i < size; ++i) {
      m_threads.emplace_back([=, this] {
        if (!enter_netns(netns)) return;
        const Kind k = kind == one_byte && i % 2 ? identity_only : kind;
        while (!m_stop) {
          const int fd = connect_to_address(address, port);
          if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          ++m_calls;
          bool ok = false;
          read_nul_string(fd, &ok, 2000);
          if (ok) ++m_greeted;
          if (ok) speak(fd, k);
          while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            if (recv(fd, buf, sizeof buf, 0) <= 0) break;
          }
          close(fd);
        }
      });
    }
  }
  ~Remote_crowd() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }
  long calls() const { return m_calls; }
  long greeted() const { return m_greeted; }

 private:
  static void speak(int fd, Kind k) {
    switch (k) {
      case one_byte:
        send(fd, "H", 1, MSG_NOSIGNAL);
        break;
      case identity_only:
        send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
        break;
      case key_check_staller:
        send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
        send(fd, kConf, sizeof kConf, MSG_NOSIGNAL);
        break;
      case wrong_id:
        send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
        send(fd, "guess", 6, MSG_NOSIGNAL);
        break;
    }
  }
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_calls{0};
  std::atomic<long> m_greeted{0};
  std::vector<std::thread> m_threads;
};

bool have_namespaces(const Options& o) {
  return !o.app_netns.empty() && o.remote_netns.size() >= 2 && o.app_addresses.size() >= 2;
}

void mini_point(const Options& o, int point, Remote_crowd::Kind kind, const std::string& name,
                const std::string& what) {
  bench_report::heading(name + ": " + what);
  Application app(o.app_netns);
  if (!app.port()) {
    bench_report::line("%s: the application's mini coordinator did not start", name.c_str());
    return;
  }
  app.lines().watch("expected(");
  Watch watch(app.pid());
  Tries tries;
  long calls = 0, greeted = 0;
  {
    std::vector<std::unique_ptr<Remote_crowd>> crowds;
    for (int i = 0; i < 2; ++i)
      crowds.push_back(std::make_unique<Remote_crowd>(o.remote_netns[i], o.app_addresses[i],
                                                      app.port(), 16, kind));
    sleep_s(2);
    Sso_viewers viewers(o.app_netns, app.port(), 1, tries, 1000);
    sleep_s(o.seconds);
    viewers.stop();
    for (auto& c : crowds) {
      calls += c->calls();
      greeted += c->greeted();
    }
  }
  watch.stop();
  tries.report(name, "honest viewers with the key");
  bench_report::line("%s: crowd calls %ld, greeted %ld", name.c_str(), calls, greeted);
  watch.report(name + ", application");
  point_lines(name, app.lines(), o.seconds + 2, "application");
  if (point == 6) {
    bench_report::line("%s: \"expected(\" lines (the conference ID printed back) %ld",
                       name.c_str(), app.lines().containing("expected("));
  }
}

void point7(const Options& o) {
  const std::string name = "point 7, viewers come and go";
  bench_report::heading(name + ": 16 viewers with the key join by single sign-on, take a frame "
                               "and leave, over and over");
  Application app(o.app_netns);
  if (!app.port()) {
    bench_report::line("%s: the application's mini coordinator did not start", name.c_str());
    return;
  }
  Watch watch(app.pid());
  Tries tries;
  {
    Sso_viewers viewers(o.app_netns, app.port(), 16, tries, 0);
    sleep_s(o.seconds);
    viewers.stop();
  }
  watch.stop();
  tries.report(name, "viewers");
  watch.report(name + ", application");
  point_lines(name, app.lines(), o.seconds, "application");
}

// ---- The plug-in beside the crowds ----------------------------------------------------------

// One line from fd (without its newline) within ms; what came so far when it did not end.
std::string read_line(int fd, int ms) {
  std::string line;
  const auto start = Clock::now();
  for (char c; since_ms(start) < ms;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// A program run in a network namespace, its standard output read here and its error output
// counted. Stopped with SIGTERM (given 15 s before it is killed), so that it can stop what it
// started; it gets SIGTERM too when this benchmark dies.
class Program : public Child {
 protected:
  Program(const std::string& netns, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int err[2], out[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(err[1], 2);
      dup2(out[1], 1);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (!enter_netns(netns)) _exit(1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(err[1]);
    close(out[1]);
    m_lines = std::make_unique<Line_counter>(err[0]);
    m_out = out[0];
  }
  ~Program() {
    stop();
    close(m_out);
  }
  void stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 150 && !(gone = waitpid(m_pid, nullptr, WNOHANG) == m_pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }
  int m_out = -1;
};

// A real sending program in the application's namespace: --plugin-app (bench/crowd/plugin_app.sh,
// gltest with the interceptor on a private Xvfb), whose error output is the application's.
class Gl_application : public Program {
 public:
  explicit Gl_application(const Options& o)
      : Program(o.app_netns, {"/bin/bash", o.plugin_app, o.build_dir}) {
    // "ready <mini coordinator port> <application pid> <windows file>"
    std::istringstream ready(read_line(m_out, 60000));
    std::string word;
    if (!(ready >> word >> m_port >> m_app >> m_windows_file) || word != "ready") m_port = 0;
  }
  pid_t application() const { return m_app; }
  const std::string& windows_file() const { return m_windows_file; }

 private:
  pid_t m_app = 0;
  std::string m_windows_file;
};

// The image file of the host's last frame, beside the windows file (removed with it).
std::string last_frame_beside(const std::string& windows_file) {
  return windows_file.substr(0, windows_file.rfind('/') + 1) + "last.png";
}

// hbq_host in the application's namespace: it loads libhbq_receiver.so as a VNC viewer does and
// joins the application's window by single sign-on over loopback. It watches until finish().
class Plugin_host : public Program {
 public:
  Plugin_host(const Options& o, const Gl_application& app)
      : Program(o.app_netns,
                {o.build_dir + "/bin/hbq_host", "--windows-file", app.windows_file(), "--size",
                 "320x242", "--out", last_frame_beside(app.windows_file()), "--wait",
                 std::to_string(o.seconds + 30), "--seconds", "900"}) {}
  bool rendered() { return m_lines->containing("hbq_host: first frame of window") > 0; }
  // Ends the watching (SIGTERM, as the end of its --seconds) and returns the frames it rendered,
  // -1 when it printed no figures.
  long finish() {
    kill(m_pid, SIGTERM);
    long frames = -1;
    for (std::string line; !(line = read_line(m_out, 15000)).empty();) {
      if (line.rfind("frames rendered ", 0) == 0) frames = std::atol(line.c_str() + 16);
    }
    stop();
    return frames;
  }
};

bool have_plugin(const Options& o) {
  return have_namespaces(o) && !o.plugin_app.empty() && !o.build_dir.empty();
}

// One run of point 8 on a fresh application: the crowd (none for the anchor) from both remote
// origins, and 2 s later the plug-in for --seconds. Returns the frames it rendered.
long plugin_run(const Options& o, const std::string& name, const Remote_crowd::Kind* kind,
                long anchor_frames) {
  Gl_application app(o);
  if (!app.port()) {
    bench_report::line("%s: the application did not hand its window on", name.c_str());
    return -1;
  }
  Watch watch(app.application());
  long calls = 0, greeted = 0, frames = -1;
  double first_ms = -1;
  long host_lines = 0;
  {
    std::vector<std::unique_ptr<Remote_crowd>> crowds;
    for (int i = 0; kind && i < 2; ++i)
      crowds.push_back(std::make_unique<Remote_crowd>(o.remote_netns[i], o.app_addresses[i],
                                                      app.port(), 16, *kind));
    sleep_s(2);
    Plugin_host host(o, app);
    const auto start = Clock::now();
    while (since_ms(start) < o.seconds * 1000.0) {
      if (first_ms < 0 && host.rendered()) first_ms = since_ms(start);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    frames = host.finish();
    host_lines = host.lines().lines();
    for (auto& c : crowds) {
      calls += c->calls();
      greeted += c->greeted();
    }
  }
  watch.stop();
  if (first_ms < 0) {
    bench_report::line("%s: the plug-in rendered %ld frames in %d s, no first frame seen",
                       name.c_str(), frames, o.seconds);
  } else {
    bench_report::line("%s: the plug-in rendered %ld frames in %d s, its first after %.0f ms",
                       name.c_str(), frames, o.seconds, first_ms);
  }
  if (kind) {
    bench_report::versus(name + ": frames the plug-in rendered", double(frames), "anchor, no crowd",
                         double(anchor_frames), "frames", 0);
    bench_report::line("%s: crowd calls %ld, greeted %ld", name.c_str(), calls, greeted);
  }
  bench_report::line("%s: plug-in lines on its error output %ld", name.c_str(), host_lines);
  watch.report(name + ", application");
  point_lines(name, app.lines(), o.seconds + 2, "application");
  return frames;
}

void point8(const Options& o) {
  bench_report::heading(
      "point 8, the plug-in beside the crowds of points 3, 4 and 6: hbq_host loads "
      "libhbq_receiver.so and joins gltest (the interceptor preloaded, on a private Xvfb) by "
      "single sign-on over loopback in the application's namespace, for " +
      std::to_string(o.seconds) +
      " s, 2 s after the crowd started; each run on a fresh application");
  const long anchor = plugin_run(o, "point 8, plug-in anchor, no crowd", nullptr, 0);
  const struct {
    Remote_crowd::Kind kind;
    const char* name;
  } kCrowds[] = {{Remote_crowd::key_check_staller, "point 8, plug-in beside key-check stallers"},
                 {Remote_crowd::one_byte, "point 8, plug-in beside the one-byte crowd"},
                 {Remote_crowd::wrong_id, "point 8, plug-in beside the wrong-ID crowd"}};
  for (const auto& c : kCrowds) plugin_run(o, c.name, &c.kind, anchor);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") o.seconds = std::max(5, std::atoi(v.c_str()));
    else if (a == "--points") {
      o.points.clear();
      for (const std::string& p : split(v)) o.points.push_back(std::atoi(p.c_str()));
    } else if (a == "--coordinator") o.program = v;
    else if (a == "--app-netns") o.app_netns = v;
    else if (a == "--remote-netns") o.remote_netns = split(v);
    else if (a == "--app-addresses") o.app_addresses = split(v);
    else if (a == "--other-uid") o.other_uid = uid_t(std::atoi(v.c_str()));
    else if (a == "--crowd-uid") o.crowd_uid = uid_t(std::atoi(v.c_str()));
    else if (a == "--plugin-app") o.plugin_app = v;
    else if (a == "--build-dir") o.build_dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  for (int point : o.points) {
    switch (point) {
      case 0: point0(o); break;
      case 1: point1(o); break;
      case 2: point2(o); break;
      case 5: point5(o); break;
      case 3:
      case 4:
      case 6:
        if (!have_namespaces(o)) {
          bench_report::line("point %d: skipped (needs --app-netns, --remote-netns, --app-addresses)",
                             point);
          break;
        }
        if (point == 3) {
          mini_point(o, 3, Remote_crowd::key_check_staller, "point 3, key-check stallers",
                     "16 callers from each of two remote origins name the conference and stall "
                     "in the key check");
        } else if (point == 4) {
          mini_point(o, 4, Remote_crowd::one_byte, "point 4, one-byte crowd",
                     "16 callers from each of two remote origins send one byte (or only the "
                     "identity)");
        } else {
          mini_point(o, 6, Remote_crowd::wrong_id, "point 6, wrong-ID crowd",
                     "16 callers from each of two remote origins name another conference");
        }
        break;
      case 7:
        if (o.app_netns.empty()) {
          bench_report::line("point 7: skipped (needs --app-netns)");
          break;
        }
        point7(o);
        break;
      case 8:
        if (!have_plugin(o)) {
          bench_report::line(
              "point 8: skipped (needs --plugin-app, --build-dir and the namespaces)");
          break;
        }
        point8(o);
        break;
      default:
        std::fprintf(stderr, "no point %d\n", point);
        return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
