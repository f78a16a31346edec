// Callers that only know a conference ID cannot starve the coordinator: idle viewers of one
// origin (a remote address, or a user of this host) hold a few data ports at most (and none for a
// while once their pairings have expired), and viewers that wait unnominated are dropped after a
// deadline. The servicer runs in this process with the times shortened through the test hooks;
// a remote address is played by 127.0.0.2 counted as remote addresses are, another local user by
// sockets made under another file-system user id.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/admission.h"
#include "coordinator/servicer.h"
#include "coordinator/tests/coord_fixture.h"
#include "coordinator/tests/coord_in_process.h"
#include "platform/net.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/coord_pairings.h"
#include "protocol/globals.h"
#include "protocol/portmanager.h"
#include "tests/support/eventually.h"

namespace coord_test {

using zyk::test::eventually;

namespace {

constexpr long kPairingMs = 1000;   // 15 s outside the tests
constexpr long kCoolingMs = 3000;   // 70 s outside the tests
constexpr long kSettleMs = 100;    // 2 s outside the tests
constexpr int kIdleViewers = 16;
// Checks that something must not happen watch for this long: nothing marks it not happening.
constexpr int kMustNotHappenMs = 300;
// Past a pairing's deadline, for the coordinator's expiry of the pairings made before a change
// of deadline.
constexpr int kOldPairingsEndMs = 500;

Peer connect_from(int port, const char* source) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Peer();
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Peer();
  }
  return Peer(fd);
}

// Servicer threads release their place as their last step, possibly after a test has ended.
Admission& test_admission() {
  static Admission& admission = *new Admission(Admission::Limits{128, 128, 0});
  return admission;
}

class CoordinatorStarvation : public InProcessCoordinatorTest {
 protected:
  void SetUp() override {
    Portmanager::Timing timing;
    timing.pairing_ms = kPairingMs;
    timing.abandoned_ms = kCoolingMs;
    timing.settle_ms = kSettleMs;
    g_portmanager.set_timing(timing);
    coord_pairings().set_ports_per_address(Coord_pairings::kPortsPerAddress, true);
    Activelist::set_wake_ms(200);
    start_accepting();
  }
  void serve(int fd) override { serve_accepted(fd, test_admission()); }
  void TearDown() override {
    m_stop.store(true);
    for (std::thread& t : m_idle) t.join();
    if (m_sender.joinable()) m_sender.join();
    stop_accepting();
    EXPECT_TRUE(eventually([] { return test_admission().served() == 0; }, 30000));
    EXPECT_TRUE(eventually(pool_full, 30000));
    g_portmanager.set_timing(Portmanager::Timing{});
    coord_pairings().set_ports_per_address(Coord_pairings::kPortsPerAddress);
    Caller::set_limits(Caller::Limits{});
    Activelist::set_wake_ms(Conference::kWakeMs);
    test_admission().set_limits(Admission::Limits{128, 128, 0});
  }

  // A sender of conf that approves every nomination and confirms every pairing. It never listens,
  // only the coordinator's messages matter, unless listens: then it keeps a listener on each port
  // it is told until a connection comes, as a sender's servicer does.
  void start_sender(const std::string& conf, bool listens = false) {
    m_sender = std::thread([this, conf, listens] {
      Peer sender = Peer::connect_to(m_port);
      if (!handshake_sender(sender, conf)) return;
      std::vector<int> listeners;
      while (!m_stop.load()) {
        auto m = sender.next(listens ? 20 : 100);
        for (auto it = listeners.begin(); it != listeners.end();) {
          if (!readable(*it)) {
            ++it;
            continue;
          }
          const int taken = accept(*it, nullptr, nullptr);
          if (taken >= 0) close(taken);
          close(*it);
          it = listeners.erase(it);
        }
        if (!m) continue;
        if (m->rfind("Nominate ", 0) == 0) sender.send("Approve " + word(*m, 1) + " ");
        if (m->rfind("Listen ", 0) == 0) {
          const int fd = listens ? listen_on_port(std::stoi(word(*m, 2))) : -1;
          if (fd >= 0) listeners.push_back(fd);
          sender.send("Listening " + word(*m, 1) + " " + word(*m, 2));
        }
        if (m->rfind("Remoteseat Happy ", 0) == 0)
          sender.send("Sender Happy " + word(*m, 2) + " " + word(*m, 3));
      }
      for (int fd : listeners) close(fd);
    });
  }
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Viewers of one origin that join conf, say nothing more, and join again as soon as the
  // coordinator drops them. With user >= 0 their sockets belong to that user (this thread's
  // file-system user id; the process's stays).
  void start_idle_viewers(const std::string& conf, const char* source, int user,
                          int viewers = kIdleViewers) {
    for (int i = 0; i < viewers; ++i) {
      m_idle.emplace_back([this, conf, source, user] {
        if (user >= 0) syscall(SYS_setfsuid, user);
        while (!m_stop.load()) {
          Peer idle = connect_from(m_port, source);
          if (!idle.ok() || !handshake_viewer(idle, conf, "idle")) return;
          while (!m_stop.load() && !idle.closed_within(100)) {
          }
          ++m_idle_dropped;
        }
      });
    }
  }

  std::atomic<int> m_idle_dropped{0};
  std::thread m_sender;
  std::vector<std::thread> m_idle;
};

struct Idle_origin {
  const char* name;
  const char* source;  // the idle viewers' address
  int user;            // the idle viewers' user, -1 for this process's
  bool by_address;     // loopback addresses counted as remote ones
};

void PrintTo(const Idle_origin& origin, std::ostream* out) { *out << origin.name; }

class CoordinatorStarvationByOrigin : public CoordinatorStarvation,
                                      public ::testing::WithParamInterface<Idle_origin> {};

// How long a real viewer (this process's user on 127.0.0.1) waits for its pairing while idle
// viewers of another origin cycle through their pairing deadlines.
TEST_P(CoordinatorStarvationByOrigin, IdleViewersLeaveThePoolToOthers) {
  const Idle_origin& origin = GetParam();
  if (origin.user >= 0 && geteuid() != 0) GTEST_SKIP() << "another user's sockets need root";
  coord_pairings().set_ports_per_address(Coord_pairings::kPortsPerAddress, origin.by_address);
  const std::string conf = "starve";
  start_sender(conf);
  start_idle_viewers(conf, origin.source, origin.user);
  // Each idle viewer has been through at least one expired pairing.
  ASSERT_TRUE(eventually([this] { return m_idle_dropped.load() >= kIdleViewers; }, 120000));
  // From now on no pairing expires: a real viewer that could be served only from an idle
  // viewer's expired pairing is never served. The pairings made before wait out their short
  // deadline (a slow machine can only let the fault go unseen).
  Portmanager::Timing lasting = g_portmanager.timing();
  lasting.pairing_ms = 3600 * 1000;
  g_portmanager.set_timing(lasting);
  std::this_thread::sleep_for(std::chrono::milliseconds(kPairingMs + kOldPairingsEndMs));
  std::vector<double> waits;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The idle origin holds its share of the pool at most; the rest is free for others.
    EXPECT_GE(g_portmanager.free_count() + Coord_pairings::kPortsPerAddress,
              g_portmanager.pool_size());
    const int t0 = now_ms();
    Peer real = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_viewer(real, conf, "real"));
    auto connect = real.next(kWaitMs);
    ASSERT_TRUE(connect) << "the real viewer was never told a port: it waited for an idle viewer";
    const std::string S = word(*connect, 1);
    const std::string P = word(*connect, 2);
    real.send("Connected " + S + " " + P);
    auto adios = real.next(kWaitMs);
    ASSERT_TRUE(adios);
    EXPECT_EQ(adios->rfind("Adios ", 0), 0u) << *adios;
    waits.push_back((now_ms() - t0) / 1000.0);
  }
  for (double w : waits) {
    // A figure: a loaded machine may take long. The cooling is shortened by this factor.
    printf("[ FIGURES  ] real viewer unpaired for %.2f s beside %d idle viewers of one %s "
           "(%.0f s at the real deadlines)\n",
           w, kIdleViewers, origin.name, w * 70000.0 / kCoolingMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Origins, CoordinatorStarvationByOrigin,
                         ::testing::Values(Idle_origin{"remote address", "127.0.0.2", -1, true},
                                           Idle_origin{"local user", "127.0.0.3", 4242, false}),
                         [](const auto& info) {
                           return std::string(info.param.user >= 0 ? "local_user"
                                                                   : "remote_address");
                         });

// Keyless viewers of five addresses, four each, take the whole pool and never connect; none of
// their pairings expires, and the sender listens on every port it is told. A viewer of another
// origin is still told a port, time and again: the origin holding most gives one back, the
// sender's listener on it is woken and closes, and the port needs no cooling.
TEST_F(CoordinatorStarvation, UnconfirmedPairingsOfManyOriginsGiveTheirPortsBack) {
  Portmanager::Timing lasting = g_portmanager.timing();
  lasting.pairing_ms = 3600 * 1000;
  lasting.abandoned_ms = 3600 * 1000;
  g_portmanager.set_timing(lasting);
  const std::string conf = "crowd";
  start_sender(conf, true);
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    start_idle_viewers(conf, source, -1, Coord_pairings::kPortsPerAddress);
  }
  ASSERT_TRUE(eventually(
      [] { return coord_pairings().in_progress() == g_portmanager.pool_size(); }, kWaitMs));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Peer real = Peer::connect_to(m_port);  // 127.0.0.1: an address of its own
    ASSERT_TRUE(handshake_viewer(real, conf, "real"));
    auto connect = real.next(kWaitMs);
    ASSERT_TRUE(connect) << "never told a port: the crowd kept the pool";
    Peer data = Peer::connect_to(std::stoi(word(*connect, 2)));
    ASSERT_TRUE(data.ok()) << "nobody listens on the port issued";
    real.send("Connected " + word(*connect, 1) + " " + word(*connect, 2));
    auto adios = real.next(kWaitMs);
    ASSERT_TRUE(adios);
    EXPECT_EQ(adios->rfind("Adios ", 0), 0u) << *adios;
  }
  EXPECT_GE(m_idle_dropped.load(), 3) << "no pairing of the crowd gave its port back";
}

// A viewer that waits in its conference without being nominated is dropped after the deadline,
// with a sender there (its address has no room for a port) and without one.
TEST_F(CoordinatorStarvation, ViewerWaitingUnpairedIsDroppedAfterTheDeadline) {
  Caller::Limits limits;
  limits.unpaired_ms = 1500;
  Caller::set_limits(limits);
  coord_pairings().set_ports_per_address(0, true);  // nobody is ever nominated
  start_sender("unpaired-with-sender");
  for (const char* conf : {"unpaired-with-sender", "unpaired-alone"}) {
    SCOPED_TRACE(conf);
    Peer waiting = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_viewer(waiting, conf, "waiting"));
    const int t0 = now_ms();
    // Not before the deadline ...
    EXPECT_FALSE(waiting.closed_within(kMustNotHappenMs));
    // ... and soon after it.
    EXPECT_TRUE(waiting.closed_within(kWaitMs));
    EXPECT_GE(now_ms() - t0, 1500 - 50);
  }
}

// With every place taken by viewers of one origin that wait unpaired, a new caller of that origin
// still comes in: one of them makes way, once it has waited for the grace time.
TEST_F(CoordinatorStarvation, FullCoordinatorDropsTheLongestWaitingViewerForANewCaller) {
  constexpr int kCap = 6;
  test_admission().set_limits(Admission::Limits{kCap, kCap, 0});
  Caller::Limits limits;
  limits.make_room_after_ms = 3600 * 1000;  // nobody has waited that long yet
  Caller::set_limits(limits);
  std::vector<Peer> idle;
  for (int i = 0; i < kCap; ++i) {
    idle.push_back(Peer::connect_to(m_port));
    ASSERT_TRUE(handshake_viewer(idle.back(), "idle-full", "idle"));
    ASSERT_TRUE(eventually([i] { return g_activelist.waiting("idle-full") == size_t(i) + 1; },
                           kWaitMs));
  }
  Peer early = Peer::connect_to(m_port);
  std::vector<std::string> seen;
  EXPECT_TRUE(early.closed_within(kWaitMs, &seen));
  EXPECT_TRUE(seen.empty()) << "greeted although no viewer had waited long enough";

  limits.make_room_after_ms = 0;
  Caller::set_limits(limits);
  std::vector<bool> ended(idle.size(), false);
  const auto count_ended = [&] {
    for (size_t i = 0; i < ended.size(); ++i) {
      if (!ended[i] && idle[i].closed_within(1)) ended[i] = true;
    }
    return std::count(ended.begin(), ended.end(), true);
  };
  for (int newcomer = 0; newcomer < 2; ++newcomer) {
    SCOPED_TRACE(newcomer);
    Peer next = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_viewer(next, "idle-full", "newcomer")) << "not greeted";
    // Waiting too, the first newcomer may be the one that makes way for the second.
    idle.push_back(std::move(next));
    ended.push_back(false);
    EXPECT_TRUE(eventually([&] { return count_ended() == newcomer + 1; }, kWaitMs))
        << "none of those waiting made way";
  }
  EXPECT_TRUE(idle.back().silent_for(kMustNotHappenMs));
  EXPECT_EQ(count_ended(), 2) << "more made way than newcomers came";  // the others stay
}

// Viewers of a few origins that waited for their sender do not keep a viewer of another origin
// waiting: the sender's arrival nominates one of them, and the newcomer's own join nominates the
// newcomer, its origin holding least. The timer and the pairings' deadline are out of reach, so
// nothing else would nominate it; the sender answers nothing.
TEST_F(CoordinatorStarvation, AViewerOfAnotherOriginGoesBeforeACrowdThatWaitedForTheSender) {
  put_timers_out_of_reach();
  constexpr int kOrigins = 3, kEach = 3;
  std::vector<Peer> crowd;
  for (int o = 0; o < kOrigins; ++o) {
    for (int i = 0; i < kEach; ++i) {
      crowd.push_back(connect_from(m_port, ("127.0.1." + std::to_string(o + 1)).c_str()));
      ASSERT_TRUE(handshake_viewer(crowd.back(), "early", "crowd"));
    }
  }
  ASSERT_TRUE(eventually(
      [] { return g_activelist.waiting("early") == size_t(kOrigins * kEach); }, kWaitMs));
  Peer sender = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_sender(sender, "early"));
  auto first = sender.next(kWaitMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(word(*first, 2), "crowd") << *first;
  Peer honest = connect_from(m_port, "127.0.2.1");
  ASSERT_TRUE(handshake_viewer(honest, "early", "honest"));
  auto next = sender.next(kWaitMs);
  ASSERT_TRUE(next) << "the newcomer's join nominated nobody";
  EXPECT_EQ(word(*next, 2), "honest") << *next;
}

}  // namespace
}  // namespace coord_test
