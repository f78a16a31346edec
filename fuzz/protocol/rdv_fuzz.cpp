/*
 * Provides what the rendezvous fuzz targets share: one-time process setup, the Feeder that plays
 * one input to the code under test, and helpers that build the connections the targets test on.
 * The Feeder's thread writes the prefix, waits on the gate, writes the input, writes the ending
 * and may wait for the awaited answer. It then closes its writing side and drains answers until
 * the peer closes. Its destructor joins that thread, so the code under test must close its end for
 * the join to return.
 */
#include "fuzz/protocol/rdv_fuzz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "protocol/bridge.h"
#include "protocol/caller.h"
#include "tests/support/eventually.h"
#include "tests/support/private_net.h"

namespace rdv_fuzz {
namespace {

// A servicer's wait for its viewer and its pause between listen attempts: long enough for a
// viewer of the same input to connect, short enough that inputs never pile up threads or ports.
constexpr int kServicerAcceptMs = 20;
constexpr long kServicerListenPauseMs = 1;

// Handed as a plain pointer to the viewer's Caller; it ignores its arguments and returns 0.
int session_only(void*, int) { return 0; }

}  // namespace

void prepare() {
  static std::once_flag once;
  // Targets call prepare() for every input; call_once runs the setup for the first input only.
  std::call_once(once, [] {
    std::string why;
    // Failing to enter a private network is not fatal: fuzzing goes on in the machine's network,
    // with one line on stderr.
    if (!private_net::enter(&why)) {
      std::fprintf(stderr, "rendezvous fuzzing in the machine's own network (%s)\n", why.c_str());
    }
    set_servicer_timing(kServicerAcceptMs, kServicerListenPauseMs);
  });
}

namespace {

// The longest an input's conversation is given to end by itself after its ending.
constexpr int kEndingMs = 2000;

// How long a script's gate is given before the input goes out regardless; checked often, for
// the fuzzer's rate of inputs.
constexpr int kGateMs = 1000;
constexpr std::chrono::microseconds kGateInterval{50};

}  // namespace

bool send_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool read_until(int fd, const std::string& text, int ms, std::string* answers) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + milliseconds(ms);
  // An empty text never matches, so the loop then reads until the time runs out or the peer
  // closes, and returns false.
  while (text.empty() || answers->find(text) == std::string::npos) {
    const int left =
        static_cast<int>(duration_cast<milliseconds>(until - steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is worked out again each round, so all the polls together stay within ms.
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    answers->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

Feeder::Feeder(int fd, Script script, const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The input is copied into the thread's own string, so the thread does not rely on the caller's
  // buffer.
  m_thread = std::thread([fd, script = std::move(script), input = std::move(input)] {
    bool ok = send_all(fd, script.prefix);
    // The result of the wait is ignored: after kGateMs the input goes out whether or not the gate
    // holds.
    if (ok && script.gate) zyk::test::eventually(script.gate, kGateMs, kGateInterval);
    ok = ok && send_all(fd, input);
    if (ok && !script.ending.empty() && send_all(fd, script.ending)) {
      std::string answers;
      read_until(fd, script.await, kEndingMs, &answers);  // empty await: the end, or the time
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
}

Feeder::~Feeder() { m_thread.join(); }

bool socket_pair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

namespace {

int loopback_listener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is left at zero, so the kernel picks a free port, and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

bool tcp_pair(int* near, int* far) {
  int port = 0;
  const int listener = loopback_listener(&port);
  if (listener < 0) return false;
  *far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = *far >= 0 && ::connect(*far, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  *near = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (*near < 0) {
    if (*far >= 0) ::close(*far);
    return false;
  }
  return true;
}

std::unique_ptr<Caller> connected_caller(int role, int* coordinator) {
  int port = 0;
  const int listener = loopback_listener(&port);
  if (listener < 0) return nullptr;
  auto caller = role == kRemoteseat
                    ? std::make_unique<Caller>(reinterpret_cast<void*>(&session_only), nullptr)
                    : std::make_unique<Caller>();
  if (!caller->connect(port, "127.0.0.1", role, "fuzz-nick", "fuzzconf", "fuzz-key")) {
    ::close(listener);
    return nullptr;
  }
  *coordinator = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (*coordinator < 0) return nullptr;
  return caller;
}

}  // namespace rdv_fuzz
