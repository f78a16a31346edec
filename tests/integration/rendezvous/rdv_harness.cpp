#include "tests/integration/rendezvous/rdv_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/bridge.h"
#include "protocol/sender_entry.h"
#include "protocol/viewer/joinwire.h"

extern char** environ;

namespace rdv {
namespace {

// The servicers' pause between their attempts to listen on a data port, which stays as it is.
constexpr long kListenPauseMs = 50;

int env_int(const char* name) {
  const char* v = getenv(name);
  return v ? atoi(v) : 0;
}

bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int count_dir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

int coordinator_port() { return env_int("HBQ_COORDINATOR_PORT"); }
int top_port() { return env_int("HBQ_TOP_PORT"); }

int threads_of(pid_t pid) { return count_dir("/proc/" + std::to_string(pid) + "/task"); }
// Less the one opendir itself holds while counting.
int descriptors_of(pid_t pid) {
  int n = count_dir("/proc/" + std::to_string(pid) + "/fd");
  return pid == getpid() && n > 0 ? n - 1 : n;
}

CoordinatorProcess::CoordinatorProcess(const PoolDelays& delays) {
  char path[] = "/tmp/rdv-coordinator-XXXXXX";
  int log = mkstemp(path);
  m_log = path;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(RDV_COORDINATOR), nullptr};
  // RDV_COORDINATOR_TRACE=1 keeps the coordinator's verbose traces in its log file for a look
  // after a failure.
  std::vector<std::string> env_store;
  const bool trace = getenv("RDV_COORDINATOR_TRACE") != nullptr;
  if (trace) env_store.push_back("HBQ_VERBOSE=1");
  env_store.push_back("HBQ_WRITE_LOG=1");  // a line for every caller, for wait_log
  m_short_delays = delays.pairing_ms != kRealDelays.pairing_ms ||
                   delays.accept_ms != kRealDelays.accept_ms ||
                   delays.abandoned_ms != kRealDelays.abandoned_ms ||
                   delays.retired_ms != kRealDelays.retired_ms;
  if (m_short_delays) {
    env_store.push_back("HBQ_TEST_ONLY_POOL_DELAYS_MS=" + std::to_string(delays.pairing_ms) +
                        "," + std::to_string(delays.abandoned_ms) + "," +
                        std::to_string(delays.retired_ms));
    set_servicer_timing(delays.accept_ms, kListenPauseMs);
  }
  for (char** e = environ; *e; ++e) env_store.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&m_pid, RDV_COORDINATOR, &fa, nullptr, argv, envp.data()) != 0) m_pid = -1;
  if (m_pid > 0) m_file_log = "/tmp/colog" + std::to_string(m_pid);
  if (trace) fprintf(stderr, "coordinator traces in %s\n", path);
  posix_spawn_file_actions_destroy(&fa);
  ::close(log);
  // Ready once it accepts; the probe connection's handshake simply fails there. The bound only
  // ends a start that never comes, past what a loaded machine needs.
  const auto until = Clock::now() + std::chrono::minutes(2);
  while (m_pid > 0 && Clock::now() < until) {
    int fd = connect_loopback(coordinator_port());
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "coordinator did not start on port " << coordinator_port();
}

CoordinatorProcess::~CoordinatorProcess() {
  stop();
  if (m_short_delays) set_servicer_timing(kRealDelays.accept_ms, kListenPauseMs);
  if (!getenv("RDV_COORDINATOR_TRACE")) unlink(m_log.c_str());
  if (!m_file_log.empty()) unlink(m_file_log.c_str());
}

void CoordinatorProcess::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

int CoordinatorProcess::threads() const { return threads_of(m_pid); }

bool CoordinatorProcess::wait_log(const std::string& text, int count, int ms) const {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::ifstream in(m_file_log, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    int n = 0;
    for (size_t at = written.find(text); at != std::string::npos;
         at = written.find(text, at + text.size()))
      ++n;
    if (n >= count) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
int CoordinatorProcess::descriptors() const { return descriptors_of(m_pid); }

struct SenderArgsStore {
  std::mutex lock;
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<SenderArgs>> args;
  std::vector<std::thread> threads;
};

Senders::Senders() : m_store(new SenderArgsStore) { set_bridge_callback(&token_bridge); }
Senders::~Senders() {
  join();
  delete m_store;
}

void Senders::start(const std::string& conf, const std::string& key) {
  std::lock_guard<std::mutex> hold(m_store->lock);
  m_store->texts.push_back(std::make_unique<std::string>(conf));
  const char* c = m_store->texts.back()->c_str();
  m_store->texts.push_back(std::make_unique<std::string>(key));
  const char* k = m_store->texts.back()->c_str();
  m_store->args.push_back(std::make_unique<SenderArgs>(SenderArgs{c, k}));
  SenderArgs* a = m_store->args.back().get();
  m_store->threads.emplace_back([a] { sender(a); });
}

void Senders::join() {
  if (m_store->threads.empty()) return;
  stop_senders();
  for (auto& t : m_store->threads) {
    if (t.joinable()) t.join();
  }
  m_store->threads.clear();
}

std::atomic<int> g_bridged{0};

bool read_string(int fd, std::string* out, int ms) {
  out->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\0') return true;
    *out += c;
  }
}

bool send_string(int fd, const std::string& s) {
  return send(fd, s.c_str(), s.size() + 1, MSG_NOSIGNAL) == static_cast<ssize_t>(s.size() + 1);
}

int token_bridge(int sock) {
  std::string token;
  if (!read_string(sock, &token, kEventMs)) return 0;
  // Counted before the answer: the viewer's test may check the count as soon as it has read it.
  ++g_bridged;
  send_string(sock, "sender saw " + token);
  return 0;
}

int token_viewer(void* user, int sock) {
  auto* v = static_cast<Viewer*>(user);
  v->called = Clock::now();
  ++v->calls;
  send_string(sock, v->token);
  std::string reply;
  v->swapped = read_string(sock, &reply, kEventMs) && reply == "sender saw " + v->token;
  return 0;
}

void join(Viewer& v) {
  v.joined = Clock::now();
  joinwire("127.0.0.1", v.token.c_str(), v.conf.c_str(), v.key.c_str(), 0, &token_viewer, &v);
}

RawViewer::~RawViewer() { close(); }

void RawViewer::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool RawViewer::join(const std::string& conf, const std::string& nick) {
  m_fd = connect_loopback(coordinator_port());
  if (m_fd < 0) return false;
  std::string hello;
  if (!read_string(m_fd, &hello, kEventMs) || hello != "HBQ Coordinator 1.2") return false;
  return send_string(m_fd, "HBQ Caller is Remoteseat") && send_string(m_fd, "HBQ Remoteseat 1.2") &&
         send_string(m_fd, "From Remoteseat name " + nick) &&
         send_string(m_fd, "From Remoteseat join " + conf);
}

int RawViewer::wait_connect(int ms, uint32_t* cookie) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  std::string msg;
  while (Clock::now() < until) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (!read_string(m_fd, &msg, std::max(left, 1))) return 0;
    unsigned c = 0;
    int port = 0;
    if (sscanf(msg.c_str(), "Connect %8X %d", &c, &port) == 2) {
      if (cookie) *cookie = c;
      return port;
    }
  }
  return 0;
}

std::optional<std::vector<int>> claim_whole_pool(const std::vector<std::string>& confs, int ms) {
  if (geteuid() != 0) {
    printf("[ SKIPPED  ] the whole pool is claimed by viewers of several users, which needs root\n");
    return std::nullopt;
  }
  constexpr uid_t kFirstProbeUser = 60000;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  std::vector<std::unique_ptr<RawViewer>> probes;
  std::set<int> ports;
  // A held probe's pairing is abandoned and its port cools (15 s and 70 s with the real delays):
  // a port out for longer than that (retired) is preceded by one of ours told again, hence the
  // repeats.
  for (int i = 0; static_cast<int>(ports.size()) < kPoolSize && i < 4 * kPoolSize; ++i) {
    auto probe = std::make_unique<RawViewer>();
    // Its socket belongs to this thread's file-system user at the time it is made.
    syscall(SYS_setfsuid, kFirstProbeUser + uid_t(i));
    const bool joined = probe->join(confs[i % confs.size()], "probe");
    syscall(SYS_setfsuid, 0);
    if (!joined) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    int port = probe->wait_connect(std::max(static_cast<int>(left.count()), 1));
    if (port == 0) break;
    ports.insert(port);
    probes.push_back(std::move(probe));
  }
  // Each port once, so its servicer's accept returns and its key check ends at once.
  for (int port : ports) {
    int fd = connect_loopback(port);
    if (fd >= 0) ::close(fd);
  }
  probes.clear();
  return std::vector<int>(ports.begin(), ports.end());
}

std::string median_ms(std::vector<double> v) {
  if (v.empty()) return "n/a";
  std::sort(v.begin(), v.end());
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f ms", v[v.size() / 2]);
  return buf;
}

}  // namespace rdv

// Picks a free coordinator port with kPoolSize free ports above it, then runs the tests again in
// a fresh image with the range in the environment (zyk_protocol reads it when it loads).
int main(int argc, char** argv) {
  // Loading zyk_protocol stores "0" when the variable is unset.
  if (rdv::coordinator_port() == 0) {
    // Below the kernel's ephemeral ports, which any program's connections may take at any time
    // (a data port taken so is retired for 120 s).
    int ephemeral_low = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (fscanf(range, "%d", &ephemeral_low) != 1) ephemeral_low = 32768;
      fclose(range);
    }
    const int low = 10000;
    const int span = std::max(ephemeral_low - low - rdv::kPoolSize, 1000);
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u);
    for (int attempt = 0; attempt < 200; ++attempt) {
      int base = low + static_cast<int>(rng() % span);
      bool ok = true;
      for (int p = base; p <= base + rdv::kPoolSize && ok; ++p) ok = rdv::port_free(p);
      if (!ok) continue;
      setenv("HBQ_COORDINATOR_PORT", std::to_string(base).c_str(), 1);
      setenv("HBQ_TOP_PORT", std::to_string(base + rdv::kPoolSize).c_str(), 1);
      execv("/proc/self/exe", argv);
      perror("execv");
      return 1;
    }
    fprintf(stderr, "no free port range\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
