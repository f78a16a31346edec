// Whole-system rendezvous tests: the real coordinator program on a free port range, senders
// (the library's sender thread) and viewers (joinwire) in this process, scripted viewers in child
// processes. Ports are settled when zyk_protocol loads, so main() picks a free range and starts
// the test program again with HBQ_COORDINATOR_PORT and HBQ_TOP_PORT set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rdv {

using Clock = std::chrono::steady_clock;

// Size of the data-port pool of this test program's coordinator (defined by each program).
extern const int kPoolSize;

int coordinator_port();
int top_port();

// The delays a data port's return waits on: the coordinator abandons a pairing not confirmed
// within pairing_ms, a sender's servicer gives up its accept after accept_ms, an abandoned
// pairing's port cools for abandoned_ms (longer than the accept, so that listener is gone) and a
// port a sender could not listen on is retired for retired_ms.
struct PoolDelays {
  int pairing_ms, accept_ms, abandoned_ms, retired_ms;
};
// The product's own.
constexpr PoolDelays kRealDelays{15000, 60000, 70000, 120000};
// The same order at a scale of seconds, for tests that wait for ports to come back: the pairing
// keeps its real room for a loaded machine, the rest follow it a few seconds apart.
constexpr PoolDelays kShortDelays{15000, 20000, 25000, 30000};
// How long a data port can stay out of the pool without being lost: its longest delay and room
// for a busy machine.
constexpr int pool_return_ms(const PoolDelays& d) { return d.retired_ms + 30000; }

// The coordinator program as a child process, stopped by its pid.
class CoordinatorProcess {
 public:
  // Starts it and waits until it accepts connections. Delays other than the real ones go to the
  // coordinator through its test-only setting and to this process's senders' servicers.
  explicit CoordinatorProcess(const PoolDelays& delays = kRealDelays);
  ~CoordinatorProcess();
  void stop();
  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0; }
  // Threads and open descriptors of the coordinator process (-1 when unreadable).
  int threads() const;
  int descriptors() const;
  // Waits until the coordinator has written text to its log file (/tmp/colog<pid>, which has a
  // line for every caller) count times in all (within ms); false when it did not.
  bool wait_log(const std::string& text, int count, int ms) const;

 private:
  pid_t m_pid = -1;
  std::string m_log;       // its standard error stream, kept with RDV_COORDINATOR_TRACE
  std::string m_file_log;  // its log file
  bool m_short_delays = false;
};

int threads_of(pid_t pid);
int descriptors_of(pid_t pid);

// Waits until low <= value() <= high or ms passed; returns the last value.
template <class F>
int settle_within(F value, int low, int high, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  int v = value();
  while ((v < low || v > high) && Clock::now() < until) {
    struct timespec t{0, 50 * 1000 * 1000};
    nanosleep(&t, nullptr);
    v = value();
  }
  return v;
}
// Waits until value() == expected or ms passed; returns the last value.
template <class F>
int settle(F value, int expected, int ms) {
  return settle_within(value, expected, expected, ms);
}

// Sender threads of this process, one per conference, all with the token bridge below.
struct SenderArgsStore;
class Senders {
 public:
  Senders();
  ~Senders();
  void start(const std::string& conf, const std::string& key);
  // Stops the sender threads of the process (they would join their coordinator again for ever)
  // and joins them.
  void join();

 private:
  SenderArgsStore* m_store;
};

// The sender's bridge: reads the viewer's token and answers "sender saw <token>".
int token_bridge(int sock);
extern std::atomic<int> g_bridged;

// One joinwire viewer that swaps a token in its callback.
struct Viewer {
  Viewer() = default;
  Viewer(std::string c, std::string k, std::string t)
      : conf(std::move(c)), key(std::move(k)), token(std::move(t)) {}
  std::string conf, key, token;
  std::atomic<int> calls{0};
  std::atomic<bool> swapped{false};
  Clock::time_point joined, called;
};
int token_viewer(void* user, int sock);
// joinwire through the coordinator on 127.0.0.1.
void join(Viewer& v);

// A scripted viewer speaking the coordinator protocol by hand.
class RawViewer {
 public:
  ~RawViewer();
  // Connects and runs the viewer's side of the handshake.
  bool join(const std::string& conf, const std::string& nick);
  // Waits for "Connect "; returns its port (0 on time-out or end), cookie in *cookie.
  int wait_connect(int ms, uint32_t* cookie = nullptr);
  void close();
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// The bound of a wait for what must happen: only a fault reaches it, a loaded machine does not.
constexpr int kEventMs = 120000;

// Reads one NUL-terminated string within ms; false on time-out or end of stream.
bool read_string(int fd, std::string* out, int ms);
bool send_string(int fd, const std::string& s);

// What the coordinator's log file gets once a caller is in its conference (its standard error
// stream gets a line at most once a second).
constexpr char kAddedLine[] = " and entering procesing loop\n";

// pool_return_ms of the real delays.
constexpr int kPoolReturnMs = pool_return_ms(kRealDelays);

// Holds scripted viewers, one per conference in turn, until kPoolSize distinct data ports were
// told to them (all within ms); returns the distinct ports seen. Each then touches its port once (so the
// sender's servicer ends) and leaves. Ports stay taken until they cool off at the coordinator.
// The coordinator limits the ports one local user's viewers hold, so each viewer calls as a user of
// its own: without root (to make sockets under other users) nothing is claimed and nullopt returns.
std::optional<std::vector<int>> claim_whole_pool(const std::vector<std::string>& confs, int ms);

std::string median_ms(std::vector<double> v);

}  // namespace rdv
