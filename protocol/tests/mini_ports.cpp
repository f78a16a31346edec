// The mini coordinator on its fixed ports: the port search, and viewers joining through it with
// joinwire. Every viewer that passes swaps a token with the sender's bridge callback over the
// socket both received; every other caller is turned away before any key material passes.
// The program runs in a network namespace of its own, so the fixed ports are free for it however
// busy the machine is.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/log_capture.h"
#include "platform/net.h"
#include "protocol/bridge.h"
#include "protocol/mini_coordinator.h"
#include "protocol/viewer/joinwire.h"
#include "tests/support/eventually.h"
#include "tests/support/private_net_env.h"

namespace {

using namespace std::chrono_literals;
namespace net = zyk::platform::net;

constexpr char kAuth[] = "SingleSignOnconf123:key1";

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
  std::string s;
  *ok = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return s;
    char c;
    if (recv(fd, &c, 1, 0) != 1) return s;
    if (c == '\0') {
      *ok = true;
      return s;
    }
    s += c;
  }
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
  for (const RawCaller& c : callers) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    zyk::test::log_capture capture;
    bool ok;
    EXPECT_EQ(read_string(fd, &ok), "HBQ 1.3 Mini Coordinator");
    for (const std::string& s : c.strings) send(fd, s.c_str(), s.size() + 1, MSG_NOSIGNAL);
    EXPECT_EQ(bytes_until_eof(fd, 15000), 0);
    // Printed before the connection is closed.
    std::string err = capture.text();
    EXPECT_EQ(count(err, c.message), 1) << err;
    close(fd);
  }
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

// One origin (every caller here is this host's same user) holds at most half of the 32 places;
// its newcomers end its own callers that have not spoken, oldest first, and never one that has
// spoken or is in the key check, so a crowd of silent callers cannot end a real viewer's handshake.
TEST(MiniCoordinator, NewcomersEndOnlySilentCallersOfTheirOwnOrigin) {
  const int port = mini_port();
  ASSERT_NE(port, 0);
  constexpr int kShare = 16;
  // In the key check: it named the conference and has the sender's nonce; it sends nothing more,
  // and its check lasts the exchange's 10 s, far longer than this test needs.
  const int in_key_check = greeted_caller(port);
  ASSERT_GE(in_key_check, 0);
  send(in_key_check, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity, MSG_NOSIGNAL);
  send(in_key_check, "conf123", 8, MSG_NOSIGNAL);
  char nonce[16];
  ASSERT_TRUE(net::recv_exact_until(in_key_check, nonce, sizeof nonce, net::deadline_after_ms(10000)));
  // Spoken: part of its identity is there, and its thread waits for the rest.
  const int spoken = greeted_caller(port);
  ASSERT_GE(spoken, 0);
  send(spoken, "HBQ 1.3", 7, MSG_NOSIGNAL);
  std::vector<int> silent;
  for (int i = 2; i < kShare; ++i) {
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
  EXPECT_FALSE(ended_now(spoken));

  // A real viewer joins past them.
  ViewerResult viewer;
  viewer.token = "past-the-silent";
  EXPECT_EQ(joinwire("127.0.0.1", "nick", "conf123", "key1", port, &token_viewer, &viewer), 0);
  EXPECT_EQ(viewer.calls, 1);
  EXPECT_TRUE(viewer.swapped);
  EXPECT_FALSE(ended_now(in_key_check));
  const std::string err = capture.text();
  for (int fd : silent) close(fd);
  close(spoken);
  close(in_key_check);
  EXPECT_GE(count(err, "HBQ: mini coordinator busy, "), 1) << err;
  EXPECT_EQ(count(err, "keys do not match"), 0) << err;
}

// Callers that connect and send nothing, each calling again at once when it is hung up on; the
// sockets of all of them belong to one user (set per thread; 0 keeps this process's own).
class SilentCrowd {
 public:
  SilentCrowd(int port, int size, uid_t user) {
    for (int i = 0; i < size; ++i) m_threads.emplace_back([this, port, user] { run(port, user); });
  }
  ~SilentCrowd() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }
  int ended() const { return m_ended; }

 private:
  void run(int port, uid_t user) {
    if (user) syscall(SYS_setfsuid, user);  // this thread's sockets are that user's
    while (!m_stop) {
      int fd = connect_raw(port);
      if (fd < 0) continue;
      // Greeted or turned away, it then waits for its end without a word.
      while (!m_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        if (recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      close(fd);
      ++m_ended;
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_ended{0};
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
  SilentCrowd crowd(port, kCrowd, c.user);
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

}  // namespace
