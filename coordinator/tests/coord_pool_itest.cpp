// The coordinator's servicer in this process, so the pool and the registry can be watched: after
// any mix of completed, failed and abandoned pairings the pool holds all its ports again, an
// "Approve " that finds no free port waits without holding up its sender's other messages, and
// viewers that wait together are nominated one after another as their pairings end.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/servicer.h"
#include "coordinator/tests/coord_fixture.h"
#include "coordinator/tests/coord_in_process.h"
#include "platform/thread.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/coord_pairings.h"
#include "protocol/globals.h"
#include "protocol/portmanager.h"
#include "tests/support/eventually.h"

namespace coord_test {

using zyk::test::eventually;

namespace {

constexpr int kQuietMs = 300;

class InProcessCoordinator : public InProcessCoordinatorTest {
 protected:
  void SetUp() override {
    Portmanager::Timing timing;
    timing.abandoned_ms = 300;
    timing.retired_ms = 500;
    g_portmanager.set_timing(timing);
    start_accepting();
  }
  void serve(int fd) override {
    Caller* caller = new Caller(fd);
    zyk::platform::start_detached([caller] { serve_caller(caller); });
  }
  void TearDown() override {
    Activelist::set_wake_ms(Conference::kWakeMs);
    coord_pairings().set_ports_per_address(Coord_pairings::kPortsPerAddress);
    stop_accepting();
  }
};

TEST_F(InProcessCoordinator, PoolHoldsAllItsPortsAfterAnyMixOfPairings) {
  ASSERT_TRUE(pool_full());
  {
    Pairing done = Pairing::join(m_port, "mix-done");
    done.run_to_end();

    // The viewer cannot reach the data port: its service ends, its port comes back later.
    Pairing failed = Pairing::join(m_port, "mix-failed");
    failed.nominated();
    failed.approved();
    failed.listening();
    failed.viewer.send("Failed " + failed.S + " ");
    EXPECT_TRUE(failed.viewer.closed_within(kWaitMs));

    Pairing viewer_gone = Pairing::join(m_port, "mix-viewer-gone");
    viewer_gone.nominated();
    viewer_gone.approved();
    viewer_gone.viewer.close();

    Pairing sender_gone = Pairing::join(m_port, "mix-sender-gone");
    sender_gone.nominated();
    sender_gone.approved();
    sender_gone.listening();
    sender_gone.sender.close();

    // In use, then completed on the second port.
    Pairing in_use = Pairing::join(m_port, "mix-in-use");
    in_use.nominated();
    in_use.approved();
    std::optional<Held_port> held(in_use.P);
    ASSERT_TRUE(held->held());
    in_use.sender.send("Port_In_Use " + in_use.V + " " + in_use.P);
    auto m = in_use.sender.next();
    held.reset();
    ASSERT_TRUE(m);
    in_use.P = word(*m, 2);
    in_use.listening();
    in_use.completed();

    // In use, then abandoned: both ports come back.
    Pairing in_use_gone = Pairing::join(m_port, "mix-in-use-gone");
    in_use_gone.nominated();
    in_use_gone.approved();
    held.emplace(in_use_gone.P);
    ASSERT_TRUE(held->held());
    in_use_gone.sender.send("Port_In_Use " + in_use_gone.V + " " + in_use_gone.P);
    ASSERT_TRUE(in_use_gone.sender.next());
    held.reset();
    in_use_gone.sender.close();
    in_use_gone.viewer.close();

    // Sender Happy twice, and recycles of ports that are not taken, change nothing.
    done.sender.send("Sender Happy " + done.V + " " + done.P);
    EXPECT_FALSE(g_portmanager.recycle(done.P));
    EXPECT_FALSE(g_portmanager.recycle("7"));

    EXPECT_LT(g_portmanager.free_count(), g_portmanager.pool_size());
  }
  EXPECT_TRUE(eventually(pool_full, kWaitMs));
  EXPECT_TRUE(eventually([] { return g_activelist.size() == 0; }, kWaitMs));
}

// Callers whose connections end while the servicer is entering them into their conference (the
// reader's exit racing the add) leave no conference behind, so the IDs are free again.
TEST_F(InProcessCoordinator, CallersLeavingWhileBeingAddedLeaveNothingBehind) {
  for (int i = 0; i < 40; ++i) {
    Peer sender = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_sender(sender, "race" + std::to_string(i % 4)));
    Peer viewer = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_viewer(viewer, "race" + std::to_string(i % 4), "v"));
  }
  EXPECT_TRUE(eventually([] { return g_activelist.size() == 0; }, kWaitMs));
  for (int i = 0; i < 4; ++i) {
    Peer sender = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_sender(sender, "race" + std::to_string(i)));
    EXPECT_TRUE(sender.silent_for(100)) << "refused as a second sender";
  }
}

TEST_F(InProcessCoordinator, ApproveWithoutFreePortWaitsWhileTheSenderIsServed) {
  Pairing a = Pairing::join(m_port, "pending");
  a.nominated();
  a.approved();

  std::vector<std::string> held;
  while (const char* port = g_portmanager.try_pop()) held.push_back(port);
  ASSERT_FALSE(held.empty());

  Peer viewer_b = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_viewer(viewer_b, "pending", "b"));
  auto nominate = a.sender.next();
  ASSERT_TRUE(nominate);
  const std::string vb = word(*nominate, 1);
  a.sender.send("Approve " + vb + " ");
  EXPECT_TRUE(a.sender.silent_for(kQuietMs));

  // The dispatcher goes on with the first pairing meanwhile.
  a.listening();
  a.completed();
  // That returned a's port, which goes to the waiting request.
  auto listen = a.sender.next();
  ASSERT_TRUE(listen);
  EXPECT_EQ(*listen, "Listen " + vb + " " + a.P);

  // A request whose sender leaves before a port is free is forgotten.
  Pairing c = Pairing::join(m_port, "pending-gone");
  c.nominated();
  c.sender.send("Approve " + c.V + " ");
  EXPECT_TRUE(c.sender.silent_for(kQuietMs));
  ASSERT_TRUE(eventually([] { return coord_pairings().pending() == 1; }, kWaitMs));
  c.sender.close();
  // Forgotten before any port is free, or the ports recycled below would go to it.
  ASSERT_TRUE(eventually([] { return coord_pairings().pending() == 0; }, kWaitMs));

  for (const std::string& port : held) EXPECT_EQ(g_portmanager.recycle(port), 1);
  // b's pairing is left unconfirmed when everybody leaves; its port comes back after the delay.
  a.sender.close();
  viewer_b.close();
  EXPECT_TRUE(eventually(pool_full, kWaitMs));
}

// A program that listens on all but one of the data ports, with no coordinator traffic at all:
// pairings go on over the one port left, and the held ones are never handed out.
TEST_F(InProcessCoordinator, PortsHeldByAnotherProgramAreSkipped) {
  ASSERT_TRUE(pool_full());
  const int first = g_portmanager.coord_port() + 1;
  const std::string left = std::to_string(g_portmanager.top_port());
  std::vector<std::unique_ptr<Held_port>> held;
  for (int port = first; port < g_portmanager.top_port(); ++port) {
    held.push_back(std::make_unique<Held_port>(std::to_string(port)));
    ASSERT_TRUE(held.back()->held()) << port;
  }
  for (int i = 0; i < 3; ++i) {
    Pairing p = Pairing::join(m_port, "beside-held-" + std::to_string(i));
    p.run_to_end();
    EXPECT_EQ(p.P, left);
  }
}

// Senders of different local users share the host's ports, so what they retire counts together:
// once four ports are out, a claim of a user who has retired only one gives its port back at once
// and ends its pairing.
TEST_F(InProcessCoordinator, RetirementsOfAllLocalUsersCountTogether) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's sockets need root";
  Portmanager::Timing timing;
  timing.retired_ms = 10000;  // every retired port stays out for the test, far longer than it takes
  g_portmanager.set_timing(timing);
  std::vector<std::unique_ptr<Held_port>> held;
  // A claim on the pairing's port, held by some program from now on; the Listen of another port,
  // or none when the pairing ended.
  auto claim = [&held](Pairing& p) -> std::optional<std::string> {
    held.push_back(std::make_unique<Held_port>(p.P));
    EXPECT_TRUE(held.back()->held()) << p.P;
    p.sender.send("Port_In_Use " + p.V + " " + p.P);
    if (p.viewer.closed_within(kQuietMs)) return std::nullopt;
    auto m = p.sender.next();
    if (m) p.P = word(*m, 2);
    return m;
  };
  Pairing first = Pairing::join(m_port, "retire-user-a");
  first.nominated();
  first.approved();
  ASSERT_TRUE(claim(first));
  ASSERT_TRUE(claim(first));
  EXPECT_FALSE(claim(first)) << "a third port for one pairing";  // three ports out

  Pairing second;
  syscall(SYS_setfsuid, 4242);
  second.sender = Peer::connect_to(m_port);
  syscall(SYS_setfsuid, 0);
  ASSERT_TRUE(handshake_sender(second.sender, "retire-user-b"));
  second.viewer = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_viewer(second.viewer, "retire-user-b", "nick"));
  second.nominated();
  second.approved();
  ASSERT_TRUE(claim(second)) << "the fourth port";
  EXPECT_FALSE(claim(second)) << "a fifth port out for the host, though its user retired one";
  held.clear();
  EXPECT_TRUE(eventually(pool_full, kWaitMs));  // the retired ports are back for the next test
}

// A viewer that leaves between its "Connected " and the sender's "Sender Happy " leaves a pairing
// whose sender took the connection: the late confirmation returns its port at once, as it would
// have in the other order, although something still holds the port. A port the viewer never
// connected to returns whatever the sender says only once the coordinator can bind it.
TEST_F(InProcessCoordinator, LateSenderHappyReturnsThePortOfAViewerThatConnected) {
  Portmanager::Timing timing;
  timing.abandoned_ms = 3600 * 1000;  // out of reach: only the confirmation or a bind returns it
  g_portmanager.set_timing(timing);
  const size_t free_before = g_portmanager.free_count();
  for (bool viewer_connected : {true, false}) {
    SCOPED_TRACE(viewer_connected);
    Pairing p = Pairing::join(m_port, viewer_connected ? "late-happy" : "never-connected");
    p.nominated();
    p.approved();
    p.listening();
    const int held = std::stoi(p.P);  // as the sender's servicer may still hold it
    coord_pairings().set_port_probe([held](int port) { return port == held; });
    if (viewer_connected) {
      p.viewer.send("Connected " + p.S + " " + p.P);
      EXPECT_EQ(p.sender.next(), "Remoteseat Happy " + p.V + " " + p.P);
    }
    p.viewer.close();
    ASSERT_TRUE(eventually([] { return coord_pairings().in_progress() == 0; }, kWaitMs));
    EXPECT_EQ(g_portmanager.free_count(), free_before - 1);
    p.sender.send("Sender Happy " + p.V + " " + p.P);
    if (viewer_connected) {
      EXPECT_TRUE(eventually([&] { return g_portmanager.free_count() == free_before; }, kWaitMs));
    } else {
      EXPECT_TRUE(p.sender.silent_for(kQuietMs));
      EXPECT_EQ(g_portmanager.free_count(), free_before - 1);
    }
    coord_pairings().set_port_probe({});  // nothing holds it now
    EXPECT_TRUE(eventually([&] { return g_portmanager.free_count() == free_before; }, kWaitMs));
  }
}

// Viewers that wait together share one wake-up of their conference; each pairing that ends then
// brings the next nomination, longest waiting first. The timer is put out of reach, so it cannot be
// what nominates them, and a sender that answers no nomination gets no other.
TEST_F(InProcessCoordinator, WaitingViewersAreNominatedInTurnAsPairingsEnd) {
  constexpr long kOutOfReachMs = 3600 * 1000;
  Activelist::set_wake_ms(kOutOfReachMs);
  // These viewers are one origin whose abandoned pairings would soon leave it no room for a port.
  coord_pairings().set_ports_per_address(1000);
  constexpr int kViewers = 12;
  std::vector<Peer> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(Peer::connect_to(m_port));
    ASSERT_TRUE(handshake_viewer(viewers.back(), "burst", "v" + std::to_string(i)));
    ASSERT_TRUE(
        eventually([i] { return g_activelist.waiting("burst") == size_t(i) + 1; }, kWaitMs));
  }
  Peer sender = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_sender(sender, "burst"));

  // How each pairing ends, in turn: confirmed, "Failed ", the viewer gone with its port, the viewer
  // gone before its "Approve ".
  enum class End { confirmed, failed, gone_after_port, gone_before_approve };
  for (int i = 0; i < kViewers; ++i) {
    SCOPED_TRACE(i);
    std::optional<std::string> nominate;
    do {  // past the "Listen " a departed viewer's "Approve " may still have had
      nominate = sender.next();
    } while (nominate && nominate->rfind("Listen ", 0) == 0);
    ASSERT_TRUE(nominate) << "no nomination without the timer";
    const std::string V = word(*nominate, 1);
    ASSERT_EQ(*nominate, "Nominate " + V + " v" + std::to_string(i));
    if (i == 0) {
      EXPECT_TRUE(sender.silent_for(kQuietMs)) << "nothing ended, nothing nominated";
    }
    Peer& viewer = viewers[size_t(i)];
    const End end = static_cast<End>(i % 4);
    if (end == End::gone_before_approve) {
      viewer.close();
      sender.send("Approve " + V + " ");
      continue;
    }
    sender.send("Approve " + V + " ");
    auto listen = sender.next();
    // The "Listen " a departed viewer's "Approve " may still have had can also come after this
    // viewer's nomination.
    while (listen && listen->rfind("Listen ", 0) == 0 && word(*listen, 1) != V) {
      listen = sender.next();
    }
    ASSERT_TRUE(listen);
    ASSERT_EQ(word(*listen, 1), V);
    const std::string P = word(*listen, 2);
    if (end == End::gone_after_port) {
      viewer.close();
      continue;
    }
    sender.send("Listening " + V + " " + P);
    auto connect = viewer.next();
    ASSERT_TRUE(connect);
    const std::string S = word(*connect, 1);
    if (end == End::failed) {
      viewer.send("Failed " + S + " ");
      continue;
    }
    viewer.send("Connected " + S + " " + P);
    EXPECT_EQ(sender.next(), "Remoteseat Happy " + V + " " + P);
    sender.send("Sender Happy " + V + " " + P);
    EXPECT_EQ(viewer.next(), "Adios " + V + " ");
  }
  EXPECT_EQ(g_activelist.waiting("burst"), 0u);
}

// Viewers that join while the sender is there are each nominated, however close together they
// come: their joins are not merged into fewer wake-ups. The timer and the nominations' deadline
// are put out of reach, so a viewer whose wake-up was lost would never be nominated; the sender
// answers nothing.
TEST_F(InProcessCoordinator, ViewersJoiningTogetherAreEachNominated) {
  put_timers_out_of_reach();
  coord_pairings().set_ports_per_address(1000);
  Peer sender = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_sender(sender, "together"));
  ASSERT_TRUE(eventually([] { return g_activelist.has("together"); }, kWaitMs));
  constexpr int kViewers = 16;
  std::vector<Peer> viewers;
  for (int i = 0; i < kViewers; ++i) viewers.push_back(Peer::connect_to(m_port));
  // Greeted first, then every join sent at once, so the servicers enter together.
  for (Peer& viewer : viewers) ASSERT_EQ(viewer.next(), "HBQ Coordinator 1.2");
  for (int i = 0; i < kViewers; ++i) {
    const std::string nick = "v" + std::to_string(i);
    viewers[size_t(i)].send("HBQ Caller is Remoteseat");
    viewers[size_t(i)].send("HBQ Remoteseat 1.2");
    viewers[size_t(i)].send("From Remoteseat name " + nick);
  }
  for (Peer& viewer : viewers) viewer.send("From Remoteseat join together");
  std::set<std::string> nominated;
  while (nominated.size() < size_t(kViewers)) {
    auto nominate = sender.next();
    ASSERT_TRUE(nominate) << nominated.size() << " of " << kViewers
                          << " nominated: a join was merged into another's wake-up";
    ASSERT_EQ(nominate->rfind("Nominate ", 0), 0u) << *nominate;
    nominated.insert(word(*nominate, 2));
  }
  EXPECT_TRUE(sender.silent_for(kQuietMs)) << "more nominations than viewers";
}

}  // namespace
}  // namespace coord_test
