// The mini coordinator on its fixed ports: the port search, and viewers joining through it with
// joinwire. Every viewer that passes swaps a token with the sender's bridge callback over the
// socket both received; every other caller is turned away before any key material passes.
// The program runs in a network namespace of its own, so the fixed ports are free for it however
// busy the machine is.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/log_capture.h"
#include "platform/net.h"
#include "protocol/bridge.h"
#include "protocol/mini_coordinator.h"
#include "protocol/tests/token_peer.h"
#include "protocol/viewer/joinwire.h"
#include "tests/support/eventually.h"
#include "tests/support/private_net_env.h"

namespace {

using namespace std::chrono_literals;
namespace net = zyk::platform::net;

constexpr char kAuth[] = "SingleSignOnconf123:key1";

// Every test starts as in a process of its own: no source's failures or callers gone carried over
// from the tests before it, which share this process's mini coordinator.
class Fresh_history : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { forget_mini_caller_history(); }
};
const bool g_fresh_history = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Fresh_history);
  return true;
}();

int hold_port(int port) {
  int fd = net::tcp_socket();
  if (fd < 0) return -1;
  if (net::bind_port(fd, port) != 0 || ::listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Reads one NUL-terminated string within ms; "" with ok false on failure.
std::string read_string(int fd, bool* ok, int ms = 5000) {
  return token_peer::read_nul_string(fd, ok, ms);
}

// Bytes until end of stream (or ms of silence); -1 when the stream did not end.
int bytes_until_eof(int fd, int ms) {
  int total = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    char buf[256];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return total;
    total += static_cast<int>(r);
  }
}

std::atomic<int> g_bridged{0};

// The sender's side of a paired socket: answers the viewer's token.
int token_bridge(int sock) {
  bool ok;
  std::string token = read_string(sock, &ok);
  if (!ok) return 0;
  // Counted before the answer: the viewer's test may check the count as soon as it has read it.
  ++g_bridged;
  std::string reply = "sender saw " + token;
  send(sock, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
  return 0;
}

struct ViewerResult {
  std::string token;
  std::atomic<int> calls{0};
  std::atomic<bool> swapped{false};
};

int token_viewer(void* user, int sock) {
  auto* r = static_cast<ViewerResult*>(user);
  ++r->calls;
  send(sock, r->token.c_str(), r->token.size() + 1, MSG_NOSIGNAL);
  bool ok;
  r->swapped = read_string(sock, &ok) == "sender saw " + r->token && ok;
  return 0;
}

int mini_port() {
  static int port = [] {
    set_bridge_callback(&token_bridge);
    return run_mini_coordinator(kAuth);
  }();
  return port;
}

int connect_raw(int port) {
  int fd = net::tcp_socket();
  in_addr lo{htonl(INADDR_LOOPBACK)};
  if (fd < 0 || net::connect_to(fd, lo, port) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Runs first (gtest keeps the file's order) so that no mini coordinator runs in this process yet.
TEST(MiniCoordinatorPorts, SearchesUpwardAndStopsAt7400) {
  std::vector<int> held;
  for (int p = 7300; p <= 7400; ++p) {
    int fd = hold_port(p);
    ASSERT_GE(fd, 0) << "port " << p << " is taken inside our own network namespace";
    held.push_back(fd);
  }
  zyk::test::log_capture capture;
  EXPECT_EQ(run_mini_coordinator(kAuth), 0);
  std::string err = capture.text();
  EXPECT_EQ(count(err, "trying next\n"), 101);
  EXPECT_EQ(count(err, "HBQ: listen on 7400 failed, trying next\n"), 1);
  EXPECT_EQ(count(err, "7401"), 0);

  for (size_t i = 2; i < held.size(); ++i) close(held[i]);
  held.resize(2);
  capture.clear();
  set_bridge_callback(&token_bridge);
  EXPECT_EQ(run_mini_coordinator(kAuth), 7302);
  err = capture.text();
  EXPECT_EQ(count(err, "trying next\n"), 2) << err;
  EXPECT_EQ(count(err, "HBQ: listen on 7301 failed, trying next\n"), 1);
  EXPECT_EQ(count(err, "HBQ: miniCoordinator listening on 7302\n"), 1);
  EXPECT_EQ(mini_port(), 7302);  // later calls keep the running one
  for (int h : held) close(h);
}

TEST(MiniCoordinator, ViewersSwapATokenWithTheSendersBridge) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  const int before = g_bridged;
  constexpr int kViewers = 4;
  std::vector<ViewerResult> results(kViewers);
  std::vector<std::thread> viewers;
  for (int i = 0; i < kViewers; ++i) {
    results[i].token = "viewer-" + std::to_string(i);
    viewers.emplace_back([&, i] {
      EXPECT_EQ(joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &results[i]), 0);
    });
  }
  for (auto& t : viewers) t.join();
  for (auto& r : results) {
    EXPECT_EQ(r.calls, 1) << r.token;
    EXPECT_TRUE(r.swapped) << r.token;
  }
  EXPECT_EQ(g_bridged - before, kViewers);
}

// A wrong key, or a peer that is no mini coordinator, never reaches a callback; each call returns
// after its pause (run together, so the test waits one pause).
TEST(MiniCoordinator, WrongKeyOrWrongPeerNeverReachesACallback) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  const int before = g_bridged;

  int impostor = net::tcp_socket();
  ASSERT_GE(impostor, 0);
  ASSERT_EQ(net::bind_port(impostor, 0), 0);
  ASSERT_EQ(::listen(impostor, 4), 0);
  sockaddr_in addr{};
  ASSERT_TRUE(net::local_address(impostor, &addr));
  std::thread impostor_thread([impostor] {
    int c = net::accept_socket(impostor);
    if (c < 0) return;
    static const char greeting[] = "HBQ 1.3 Something Else!!";
    send(c, greeting, sizeof greeting, MSG_NOSIGNAL);
    bytes_until_eof(c, 30000);
    close(c);
  });

  ViewerResult wrong_key, wrong_peer;
  zyk::test::log_capture capture;
  auto a = std::async(std::launch::async, [&] {
    return joinwire("127.0.0.1", "nick", "conf123", "not-key1", port, &token_viewer, &wrong_key);
  });
  auto b = std::async(std::launch::async, [&] {
    return joinwire("127.0.0.1", "nick", "conf123", "key1", ntohs(addr.sin_port), &token_viewer,
                    &wrong_peer);
  });
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  std::string err = capture.text();
  impostor_thread.join();
  close(impostor);
  EXPECT_EQ(wrong_key.calls, 0);
  EXPECT_EQ(wrong_peer.calls, 0);
  EXPECT_EQ(g_bridged, before);
  EXPECT_EQ(count(err, "not the right key\n"), 1) << err;
  EXPECT_EQ(count(err, "not the mini-coordinator\n"), 1) << err;
  EXPECT_EQ(count(err, "key1"), 0) << "a key was printed";
}

struct RawCaller {
  const char* name;
  std::vector<std::string> strings;  // sent after the greeting, each with its NUL
  const char* message;               // what the mini coordinator prints
};

// Callers that fail the identity or the conference ID see their connection closed without a
// single byte after the greeting, so no key material ever reaches them.
TEST(MiniCoordinator, TurnsAwayWrongCallersBeforeAnyKeyMaterial) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  const RawCaller callers[] = {
      {"unanticipated", {"HELLO", "conf123"}, "rejecting an unanticipated caller"},
      {"identity_prefix_only", {"HBQ 1.3 Receiv", "conf123"}, "rejecting an unanticipated caller"},
      {"wrong_id", {"HBQ 1.3 Receiver", "conf999"}, "rejecting wrong conference ID"},
      {"prefix_is_not_the_id", {"HBQ 1.3 Receiver", "SingleSignOnconf123"},
       "rejecting wrong conference ID"},
  };
  zyk::test::log_capture capture;
  for (const RawCaller& c : callers) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    bool ok;
    EXPECT_EQ(read_string(fd, &ok), "HBQ 1.3 Mini Coordinator");
    for (const std::string& s : c.strings) send(fd, s.c_str(), s.size() + 1, MSG_NOSIGNAL);
    EXPECT_EQ(bytes_until_eof(fd, 15000), 0);
    close(fd);
  }
  // Printed before the connection is closed; each line at most once a second, so two callers in
  // a row may share one.
  const std::string err = capture.text();
  for (const char* message : {"rejecting an unanticipated caller", "rejecting wrong conference ID"}) {
    EXPECT_GE(count(err, message), 1) << err;
    EXPECT_LE(count(err, message), 2) << err;
  }
}

// Gives this namespace's loopback the addresses 10.77.0.0/24 (its own and local, as 127/8 is),
// so that callers can come from addresses that count as remote ones.
bool add_remote_addresses() {
  static const bool added = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo:77", IFNAMSIZ - 1);
    auto* a = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(0x0a4d0001);  // 10.77.0.1
    bool ok = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &req) == 0;
    a->sin_addr.s_addr = htonl(0xffffff00);
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &req) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }();
  return added;
}

in_addr remote(int host) { return in_addr{htonl(0x0a4d0000u | static_cast<uint32_t>(host))}; }

// A caller from this host's address from (any address when from is 0) that names the wrong
// conference; whether it was greeted, and *closed whether it then saw its end without a byte more.
bool wrong_id_call(int port, in_addr from, const std::string& id, bool* closed) {
  *closed = false;
  int fd = net::tcp_socket();
  in_addr lo{htonl(INADDR_LOOPBACK)};
  if (fd < 0) return false;
  if ((from.s_addr && net::bind_port(fd, 0, &from) != 0) ||
      net::connect_to(fd, from.s_addr ? from : lo, port) != 0) {
    close(fd);
    return false;
  }
  bool greeted = false;
  const std::string greeting = read_string(fd, &greeted);
  greeted = greeted && greeting == kMiniCoordinatorIdentity;
  send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
  send(fd, id.c_str(), id.size() + 1, MSG_NOSIGNAL);
  *closed = bytes_until_eof(fd, 15000) == 0;
  close(fd);
  return greeted;
}

// A crowd of wrong callers makes the application write a few lines a second, not a few lines
// each, and the expected conference ID goes out no faster. Each comes from an address of its own,
// so none is refused for the failures of others.
TEST(MiniCoordinator, WrongCallersArePrintedOnceASecond) {
  ASSERT_TRUE(add_remote_addresses());
  const int port = mini_port();
  ASSERT_NE(port, 0);
  constexpr int kCallers = 60;
  zyk::test::log_capture capture;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i) {
    bool closed = false;
    EXPECT_TRUE(wrong_id_call(port, remote(10 + i), "wrong" + std::to_string(i), &closed)) << i;
    EXPECT_TRUE(closed) << i;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string err = capture.text();
  const int most = 1 + static_cast<int>(seconds);
  for (const char* line : {"expected(conf123)\n", "received(", "rejecting wrong conference ID",
                           "has caller on", "identifying with", "got response"}) {
    SCOPED_TRACE(line);
    // "got response" has two lines of its own per caller.
    EXPECT_LE(count(err, line), 2 * most) << err;
  }
}

// A source whose callers keep naming the wrong conference is refused at its accept, without a
// greeting, after its few free failures; viewers of another origin join meanwhile, and one of
// that source joins once its penalty is over (its join tried again until then).
TEST(MiniCoordinator, ASourceWhoseCallersFailIsRefusedForAWhile) {
  ASSERT_TRUE(add_remote_addresses());
  const int port = mini_port();
  ASSERT_NE(port, 0);
  const in_addr source = remote(1);  // the address joinwire to 10.77.0.1 calls from
  constexpr int kFreeFailures = 4;
  zyk::test::log_capture capture;
  // The first penalties are short, so a busy machine may let a call through after one; they
  // double, so one call soon meets a penalty in force.
  int greeted = 0;
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    bool closed = false;
    if (wrong_id_call(port, source, "guess", &closed)) {
      ++greeted;
    } else {
      refused = true;
    }
    EXPECT_TRUE(closed) << "call " << i;
  }
  EXPECT_TRUE(refused) << "never refused";
  EXPECT_GE(greeted, kFreeFailures + 1);  // the free failures, and the one that was penalised

  // Another origin (this host's user) is served at once.
  ViewerResult other;
  other.token = "another-origin";
  EXPECT_EQ(joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &other), 0);
  EXPECT_TRUE(other.swapped);

  // The source's own viewer gets in once the penalty has passed.
  int tries = 0;
  EXPECT_TRUE(zyk::test::eventually(
      [&] {
        ViewerResult same;
        same.token = "same-source-" + std::to_string(++tries);
        joinwire("10.77.0.1", "nick", "conf123", "key1", port, &token_viewer, &same);
        return same.swapped.load();
      },
      60000, 50ms));
  EXPECT_GE(count(capture.text(), "HBQ: mini coordinator turning away callers of an address or "
                                  "local user whose callers failed"),
            1)
      << capture.text();
}

// A client that stops talking is dropped after 10 s instead of holding a thread for ever.
TEST(MiniCoordinator, DropsSilentClients) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  int silent = connect_raw(port);
  int identity_only = connect_raw(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(identity_only, 0);
  bool ok;
  read_string(identity_only, &ok);
  send(identity_only, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
  EXPECT_EQ(bytes_until_eof(silent, 30000), 25);  // the greeting, then the end
  EXPECT_EQ(bytes_until_eof(identity_only, 30000), 0);
  close(silent);
  close(identity_only);
}

// The other way round: whatever answers at the sender's port must greet within 10 s, or the
// viewer's join gives up instead of waiting for ever. Both peers run side by side.
TEST(MiniCoordinator, AJoinGivesUpOnAPeerThatNeverGreets) {
  struct Peer {
    explicit Peer(bool t) : trickle(t) {}
    bool trickle;
    int listener = -1;
    std::thread thread;
    ViewerResult result;
    std::future<int> join;
  };
  std::atomic<bool> joined{false};
  Peer peers[] = {Peer(false), Peer(true)};
  zyk::test::log_capture capture;
  for (Peer& p : peers) {
    p.listener = net::tcp_socket();
    ASSERT_GE(p.listener, 0);
    ASSERT_EQ(net::bind_port(p.listener, 0), 0);
    ASSERT_EQ(::listen(p.listener, 4), 0);
    sockaddr_in addr{};
    ASSERT_TRUE(net::local_address(p.listener, &addr));
    p.thread = std::thread([&p, &joined] {
      int c = net::accept_socket(p.listener);
      if (c < 0) return;
      // A greeting that never ends: one byte of it every 300 ms.
      while (p.trickle && !joined && send(c, "H", 1, MSG_NOSIGNAL) == 1) {
        pollfd w{c, POLLRDHUP, 0};
        poll(&w, 1, 300);
      }
      bytes_until_eof(c, 30000);
      close(c);
    });
    p.join = std::async(std::launch::async, [&p, port = ntohs(addr.sin_port)] {
      return joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &p.result);
    });
  }
  for (Peer& p : peers) {
    SCOPED_TRACE(p.trickle ? "trickling peer" : "silent peer");
    EXPECT_EQ(p.join.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(p.join.get(), 0);
  }
  joined = true;
  const std::string err = capture.text();
  for (Peer& p : peers) {
    p.thread.join();
    close(p.listener);
    EXPECT_EQ(p.result.calls, 0);
  }
  EXPECT_EQ(count(err, "error reading introduction"), 2) << err;
}

// A raw caller of the mini coordinator that has read its greeting; -1 when it got none.
int greeted_caller(int port) {
  int fd = connect_raw(port);
  bool ok = false;
  if (fd >= 0) read_string(fd, &ok);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

// Whether the mini coordinator has ended fd's connection by now (it never sends a byte unasked).
bool ended_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// A refused source's callers are held unanswered, at most 16 of them: past that its oldest held
// are closed early. The source is driven to its longest penalty first (each refused call is held
// until its penalty ends, so the call after it is greeted and starts the next, twice as long), so
// that the penalty outlasts what is checked here by far.
TEST(MiniCoordinator, ARefusedSourceHasABoundedNumberOfCallersHeld) {
  ASSERT_TRUE(add_remote_addresses());
  const int port = mini_port();
  ASSERT_NE(port, 0);
  const in_addr source = remote(6);
  constexpr int kPenaltiesBeforeTheLongest = 4;  // 0.25, 0.5, 1 and 2 s
  int refusals = 0;
  for (int i = 0; i < 100 && refusals < kPenaltiesBeforeTheLongest; ++i) {
    bool closed = false;
    if (!wrong_id_call(port, source, "guess", &closed)) ++refusals;
  }
  ASSERT_EQ(refusals, kPenaltiesBeforeTheLongest);
  bool closed = false;
  ASSERT_TRUE(wrong_id_call(port, source, "guess", &closed));  // starts the longest, 4 s

  constexpr int kHeld = 16;
  constexpr int kCallers = kHeld + 4;
  std::vector<int> callers;
  for (int i = 0; i < kCallers; ++i) {
    int fd = net::tcp_socket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(net::bind_port(fd, 0, &source), 0);
    ASSERT_EQ(net::connect_to(fd, source, port), 0);
    callers.push_back(fd);
  }
  auto ended = [&] {
    int n = 0;
    for (int fd : callers) n += ended_now(fd);
    return n;
  };
  EXPECT_TRUE(zyk::test::eventually([&] { return ended() >= kCallers - kHeld; }, 60000, 10ms));
  EXPECT_EQ(ended(), kCallers - kHeld);
  for (int i = 0; i < kCallers - kHeld; ++i) EXPECT_TRUE(ended_now(callers[i])) << "the oldest first";
  // The others are let go when the penalty ends, without a word.
  for (int fd : callers) {
    EXPECT_EQ(bytes_until_eof(fd, 30000), 0);
    close(fd);
  }
}

// One origin (every caller here is this host's same user) holds at most half of the 32 places;
// while all are in their grace, its newcomers end its own callers that have not named the
// conference, oldest first, before one in the key check.
TEST(MiniCoordinator, NewcomersEndOnlySilentCallersOfTheirOwnOrigin) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  // Graces longer than the test, however slow the machine: stage, then age, decide alone.
  set_mini_place_graces(600000, 600000);
  struct Restore {
    ~Restore() { set_mini_place_graces(0, 0); }
  } restore;
  constexpr int kShare = 16;
  // In the key check: it named the conference and has the sender's nonce; it sends nothing more,
  // and its check lasts the exchange's 10 s, far longer than this test needs.
  const int in_key_check = greeted_caller(port);
  ASSERT_GE(in_key_check, 0);
  send(in_key_check, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
  send(in_key_check, "conf123", 8, MSG_NOSIGNAL);
  char nonce[16];
  ASSERT_TRUE(net::recv_exact_until(in_key_check, nonce, sizeof nonce, net::deadline_after_ms(10000)));
  std::vector<int> silent;
  for (int i = 1; i < kShare; ++i) {
    silent.push_back(greeted_caller(port));
    ASSERT_GE(silent.back(), 0) << "caller " << i;
  }

  zyk::test::log_capture capture;
  // Each newcomer is greeted, and the oldest silent caller still held is hung up on.
  const size_t first_silent_count = silent.size();
  for (size_t newcomer = 0; newcomer < first_silent_count + 2; ++newcomer) {
    SCOPED_TRACE(newcomer);
    silent.push_back(greeted_caller(port));
    ASSERT_GE(silent.back(), 0);
    EXPECT_EQ(bytes_until_eof(silent[newcomer], 30000), 0);
  }
  EXPECT_FALSE(ended_now(in_key_check));

  // A real viewer joins past them.
  ViewerResult viewer;
  viewer.token = "past-the-silent";
  EXPECT_EQ(joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &viewer), 0);
  EXPECT_EQ(viewer.calls, 1);
  EXPECT_TRUE(viewer.swapped);
  EXPECT_FALSE(ended_now(in_key_check));
  const std::string err = capture.text();
  for (int fd : silent) close(fd);
  close(in_key_check);
  EXPECT_GE(count(err, "HBQ: mini coordinator busy, "), 1) << err;
  EXPECT_EQ(count(err, "keys do not match"), 0) << err;
  // Its check fails once it is closed; that line belongs to this test, not the next one.
  EXPECT_TRUE(zyk::test::eventually(
      [&] { return count(capture.text(), "keys do not match") == 1; }, 30000));
}

// What a crowd's caller sends after its greeting before it stalls.
enum class Script { silent, one_byte, names_the_conference };

// Callers that stall, each calling again at once when it is hung up on; the sockets of all of
// them belong to one user (set per thread; 0 keeps this process's own) and, when from is set,
// come from that address of this host.
class Crowd {
 public:
  Crowd(int port, int size, uid_t user, Script script = Script::silent, in_addr from = {}) {
    for (int i = 0; i < size; ++i) {
      m_threads.emplace_back([=, this] { run(port, user, script, from); });
    }
  }
  ~Crowd() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }
  int ended() const { return m_ended; }
  int holding() const { return m_holding; }  // greeted and stalled, not yet hung up on

 private:
  void run(int port, uid_t user, Script script, in_addr from) {
    if (user) syscall(SYS_setfsuid, user);  // this thread's sockets are that user's
    while (!m_stop) {
      int fd = token_peer::call_from(from, port);
      if (fd < 0) continue;
      bool greeted = false;
      // Its words go before its greeting has come, so it is in the key check as soon as any
      // newcomer's arrival looks at what it sent.
      if (script == Script::names_the_conference) {
        send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
        send(fd, "conf123", 8, MSG_NOSIGNAL);
      }
      if (script != Script::silent) {
        bool ok;
        greeted = read_string(fd, &ok, 2000) == kMiniCoordinatorIdentity && ok;
        if (greeted && script == Script::one_byte) send(fd, "H", 1, MSG_NOSIGNAL);
      }
      if (greeted) ++m_holding;
      // Greeted or turned away, it then waits for its end without another word.
      while (!m_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        if (recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      if (greeted) --m_holding;
      close(fd);
      ++m_ended;
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_ended{0};
  std::atomic<int> m_holding{0};
  std::vector<std::thread> m_threads;
};

struct CrowdCase {
  const char* name;
  uid_t user;  // the crowd's sockets' user; 0: this process's own, the viewers' too
};

std::ostream& operator<<(std::ostream& os, const CrowdCase& c) { return os << c.name; }

class SilentCrowdAttack : public testing::TestWithParam<CrowdCase> {};

// 32 silent callers that call again whenever they are ended keep no viewer out. Under another
// user they hold only their own origin's share of the places and end only each other; under the
// viewers' own user they end only those of their share that have not spoken, and a viewer speaks
// as soon as it is greeted.
TEST_P(SilentCrowdAttack, ViewersJoinWhileTheCrowdChurns) {
  const CrowdCase& c = GetParam();
  if (c.user && geteuid() != 0) GTEST_SKIP() << "the crowd calls as another user: needs root";
  const int port = mini_port();
  ASSERT_NE(port, 0);
  constexpr int kCrowd = 32;
  constexpr int kViewers = 3;
  zyk::test::log_capture capture;
  Crowd crowd(port, kCrowd, c.user);
  // The crowd churns: its members have been ended (or turned away) many times over.
  zyk::test::eventually([&] { return crowd.ended() >= 4 * kCrowd; }, 120000, 10ms);
  ASSERT_GE(crowd.ended(), 4 * kCrowd);
  for (int i = 0; i < kViewers; ++i) {
    ViewerResult viewer;
    viewer.token = "past-the-crowd-" + std::to_string(i);
    EXPECT_EQ(joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &viewer), 0);
    EXPECT_EQ(viewer.calls, 1) << viewer.token;
    EXPECT_TRUE(viewer.swapped) << viewer.token;
  }
  const std::string err = capture.text();
  EXPECT_EQ(count(err, "keys do not match"), 0);
  EXPECT_EQ(count(err, "closed the connection during the key check"), 0);
}

INSTANTIATE_TEST_SUITE_P(Origins, SilentCrowdAttack,
                         testing::Values(CrowdCase{"another_user", 60001},
                                         CrowdCase{"the_viewers_own_user", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Five viewers, this host's user and then the third address (the namespace's own 10.77.0.1) in
// turn, each paired at its first attempt.
void viewers_pair_at_once(int port, const std::string& token) {
  constexpr int kViewers = 5;
  for (int i = 0; i < kViewers; ++i) {
    ViewerResult viewer;
    viewer.token = token + std::to_string(i);
    const char* host = i % 2 ? "10.77.0.1" : "127.0.0.1";
    EXPECT_EQ(joinwire(host, "nick", "conf123", "key1", port, &token_viewer, &viewer), 0);
    EXPECT_EQ(viewer.calls, 1) << viewer.token;
    EXPECT_TRUE(viewer.swapped) << viewer.token;
  }
}

struct StallCase {
  const char* name;
  Script script;
};

std::ostream& operator<<(std::ostream& os, const StallCase& c) { return os << c.name; }

class StallingCrowdAttack : public testing::TestWithParam<StallCase> {};

// 16 callers from each of two remote addresses take every place and stall, calling again at once
// when hung up on: whether they named the conference (and stall in the key check) or said one
// word, the origin that holds most makes way, so viewers of another origin join, the plug-in's
// (this host's) and one from a third address alike.
TEST_P(StallingCrowdAttack, ViewersOfAnotherOriginJoin) {
  const StallCase& c = GetParam();
  ASSERT_TRUE(add_remote_addresses());
  const int port = mini_port();
  ASSERT_NE(port, 0);
  constexpr int kShare = 16;
  zyk::test::log_capture capture;
  Crowd a(port, kShare, 0, c.script, remote(2));
  Crowd b(port, kShare, 0, c.script, remote(3));
  ASSERT_TRUE(zyk::test::eventually([&] { return a.holding() + b.holding() == 2 * kShare; },
                                    120000, 10ms));
  viewers_pair_at_once(port, "past-the-stall-");
  // The crowd made way (its callers see their end when they next wake).
  EXPECT_TRUE(zyk::test::eventually([&] { return a.ended() + b.ended() >= 1; }, 30000, 10ms));
  const std::string err = capture.text();
  EXPECT_EQ(count(err, "closed the connection during the key check"), 0) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StallingCrowdAttack,
    testing::Values(StallCase{"in_the_key_check", Script::names_the_conference},
                    StallCase{"after_one_byte", Script::one_byte}),
    [](const auto& info) { return std::string(info.param.name); });

// Forty remote addresses, one caller each that names the conference and stalls in the key check,
// calling again at once when ended: every origin holds one place, as a viewer's does. Counted in
// its own origin, a newcomer ties with them; the crowd, calling again, is as old as callers that
// stalled all along and goes first (and its ends count against its addresses), so each viewer,
// this host's and a remote one, pairs at its first attempt. (A crowd younger than the graces is
// met by the draw and the penalty alone: a viewer may then need a second attempt.)
TEST(MiniCoordinator, ACrowdOfManyOriginsOfOneCallerEachEndsNoViewer) {
  ASSERT_TRUE(add_remote_addresses());
  const int port = mini_port();
  ASSERT_NE(port, 0);
  constexpr int kOrigins = 40;
  zyk::test::log_capture capture;
  std::vector<std::unique_ptr<Crowd>> crowd;
  for (int i = 0; i < kOrigins; ++i) {
    crowd.push_back(std::make_unique<Crowd>(port, 1, 0, Script::names_the_conference,
                                            remote(10 + i)));
  }
  const auto ended = [&] {
    int n = 0;
    for (const auto& c : crowd) n += c->ended();
    return n;
  };
  // The crowd has called for longer than the longest grace (3 s in the key check): calling again
  // at once, each of its callers is as old as one that stalled all along, past its grace.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(zyk::test::eventually(
      [&] { return ended() >= 4 * kOrigins && std::chrono::steady_clock::now() - began > 3500ms; },
      120000, 10ms));
  viewers_pair_at_once(port, "past-the-many-");
  const std::string err = capture.text();
  EXPECT_EQ(count(err, "closed the connection during the key check"), 0) << err;
}

// Sockets of two local users from the same loopback address are two origins: each holds its own
// share of the places, so the second user's callers end none of the first's. Each first-user
// caller then names the conference and is sent the key check's nonce, which only a caller still
// holding its place is sent.
TEST(MiniCoordinator, TwoLocalUsersOfOneAddressAreTwoOrigins) {
  if (geteuid() != 0) GTEST_SKIP() << "calls as another user: needs root";
  const int port = mini_port();
  ASSERT_NE(port, 0);
  set_mini_place_graces(600000, 600000);  // nobody is past a grace: only origins decide
  struct Restore {
    ~Restore() { set_mini_place_graces(0, 0); }
  } restore;
  constexpr int kShare = 16;
  std::vector<int> other_user;
  std::thread([&] {
    syscall(SYS_setfsuid, 60002);  // this thread's sockets are that user's
    for (int i = 0; i < kShare; ++i) other_user.push_back(greeted_caller(port));
  }).join();
  std::vector<int> own_user;
  for (int i = 0; i < kShare; ++i) own_user.push_back(greeted_caller(port));
  for (int fd : own_user) ASSERT_GE(fd, 0);
  for (size_t i = 0; i < other_user.size(); ++i) {
    SCOPED_TRACE(i);
    const int fd = other_user[i];
    ASSERT_GE(fd, 0);
    send(fd, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
    send(fd, "conf123", 8, MSG_NOSIGNAL);
    char nonce[16];
    EXPECT_TRUE(net::recv_exact_until(fd, nonce, sizeof nonce, net::deadline_after_ms(10000)));
  }
  for (int fd : own_user) close(fd);
  for (int fd : other_user) close(fd);
}

// The race detector's runtime keeps a thread of its own beside the program's.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

int threads_of_this_process() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Viewers that pair, swap a token and leave, as fast as they can, four at a time: each served
// viewer's thread ends with its session (its socket lingers without it), so the threads they
// leave behind are bounded, not one per viewer for the linger time.
TEST(MiniCoordinator, ViewersComingAndGoingLeaveBoundedThreads) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  // This thread, the accept thread and the two that hold refused and served sockets.
  constexpr int kStanding = 4 + kSanitizerThreads;
  ASSERT_TRUE(
      zyk::test::eventually([&] { return threads_of_this_process() <= kStanding; }, 60000, 10ms))
      << threads_of_this_process() << " threads before the viewers came";
  const int before = threads_of_this_process();
  constexpr int kViewers = 120;
  constexpr int kAtOnce = 4;
  std::atomic<int> next{0};
  std::atomic<int> paired{0};
  std::atomic<int> most{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < kAtOnce; ++i) {
    viewers.emplace_back([&] {
      while (next++ < kViewers) {
        ViewerResult viewer;
        viewer.token = "come-and-go";
        joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &viewer);
        paired += viewer.swapped ? 1 : 0;
        int n = threads_of_this_process();
        for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
        }
      }
    });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(paired, kViewers);
  // The viewers' own threads, the sessions being served and those just ending (a busy machine
  // may be slow to end them), and one that keeps their sockets: never one per viewer served.
  EXPECT_LE(most, before + kViewers / 3);
  EXPECT_TRUE(zyk::test::eventually([&] { return threads_of_this_process() <= before + 1; },
                                    60000, 10ms))
      << threads_of_this_process() << " threads, " << before << " before the viewers came";
}

// A viewer that stays after its session and says a last word, as a viewer may: the sender holds
// such sockets for the linger time, at most 16 of one origin.
struct Lingering {
  ViewerResult result;
  std::atomic<bool> said_bye{false};
  std::atomic<bool> let_go{false};  // the sender closed its end
  std::atomic<bool>* release = nullptr;
};

int lingering_viewer(void* user, int sock) {
  auto* v = static_cast<Lingering*>(user);
  token_viewer(&v->result, sock);
  send(sock, "bye", 4, MSG_NOSIGNAL);
  v->said_bye = true;
  while (!*v->release) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char c;
      if (recv(sock, &c, 1, 0) <= 0) {
        v->let_go = true;
        break;
      }
    }
  }
  return 0;
}

// The sockets held after sessions are bounded per origin: past 16, the oldest are let go.
TEST(MiniCoordinator, LingeringSocketsAreBoundedPerOrigin) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  constexpr int kViewers = 20;
  constexpr int kKept = 16;
  std::atomic<bool> release{false};
  std::vector<Lingering> viewers(kViewers);
  std::vector<std::thread> threads;
  for (Lingering& v : viewers) {
    v.result.token = "lingering";
    v.release = &release;
    threads.emplace_back([&v, port] {
      joinwire("127.0.0.1", "nick", "conf123", "key1", port, &lingering_viewer, &v);
    });
    ASSERT_TRUE(zyk::test::eventually([&] { return v.said_bye.load(); }, 30000));
  }
  auto let_go = [&] {
    int n = 0;
    for (const Lingering& v : viewers) n += v.let_go;
    return n;
  };
  EXPECT_TRUE(zyk::test::eventually([&] { return let_go() >= kViewers - kKept; }, 30000));
  EXPECT_EQ(let_go(), kViewers - kKept);  // the other sixteen are held for their 100 s
  for (const Lingering& v : viewers) EXPECT_TRUE(v.result.swapped);
  release = true;
  for (auto& t : threads) t.join();
}

}  // namespace
