// The coordinator's bounds against idle, slow and hostile callers, with its servicer in this
// process and the times shortened through the test hooks: a pairing that is not confirmed gives
// its port back, a caller that stops reading holds up nobody else, handshakes have one deadline,
// and callers beyond the caps are turned away at once.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "coordinator/admission.h"
#include "coordinator/servicer.h"
#include "coordinator/tests/coord_fixture.h"
#include "coordinator/tests/coord_in_process.h"
#include "platform/net.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/globals.h"
#include "protocol/portmanager.h"
#include "tests/support/eventually.h"

namespace coord_test {

using zyk::test::eventually;

namespace {

constexpr int kQuietMs = 300;
// Small socket buffers on the coordinator's side, so a sender that never reads fills them with a
// few nominations (the kernel would otherwise grow them to megabytes).
constexpr int kSmallBuffer = 4096;

// Servicer threads release their place as their last step, possibly after a test has ended.
Admission& test_admission() {
  static Admission& admission = *new Admission(Admission::Limits{64, 64, 0});
  return admission;
}

class CoordinatorLimits : public InProcessCoordinatorTest {
 protected:
  void SetUp() override {
    Portmanager::Timing timing;
    timing.abandoned_ms = 300;
    timing.retired_ms = 500;
    timing.pairing_ms = 1000;
    g_portmanager.set_timing(timing);
    Caller::set_limits(Caller::Limits{});
    m_admission.set_limits(Admission::Limits{64, 64, 0});
    start_accepting();
  }
  void serve(int fd) override {
    if (m_small_buffers.load())
      zyk::platform::net::set_int_option(fd, SOL_SOCKET, SO_SNDBUF, kSmallBuffer);
    {
      std::lock_guard<std::mutex> hold(m_accepted_lock);
      m_accepted.push_back(fd);
    }
    serve_accepted(fd, m_admission);
  }
  void TearDown() override {
    stop_accepting();
    // Every caller of the test has left: the servicers end and the pool fills again.
    EXPECT_TRUE(eventually([this] { return m_admission.served() == 0; }, kWaitMs));
    EXPECT_TRUE(eventually(pool_full, kWaitMs));
    g_portmanager.set_timing(Portmanager::Timing{});
    Caller::set_limits(Caller::Limits{});
  }

  // A caller that will read nothing after its handshake, with a small receive buffer.
  Peer deaf_peer() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int size = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return Peer(fd);
  }
  // A sender of conf that reads nothing after its greeting, with a small receive buffer.
  Peer deaf_sender(const std::string& conf) {
    Peer sender = deaf_peer();
    EXPECT_TRUE(handshake_sender(sender, conf));
    return sender;
  }

  // Bytes the coordinator has sent the deaf sender so far: what waits in the sender's receive
  // queue and what the coordinator has not sent yet (its side of the connection is in this
  // process; loopback delivers at once, so nothing is in flight or counted twice).
  static int queued(int fd, unsigned long request) {
    int n = 0;
    return ioctl(fd, request, &n) == 0 ? n : 0;
  }
  int nominations_to(Peer& deaf, int coord_side) {
    constexpr int kNomination = 9 + 9 + kNickBytes + 1;  // keyword, cookie token, nickname, NUL
    return (queued(deaf.fd(), FIONREAD) + queued(coord_side, SIOCOUTQNSD)) / kNomination;
  }

  // Viewers with long nicknames join conf one at a time, each once the last one's nomination has
  // gone out, until a nomination no longer goes out whole (the sender's buffers are full). True
  // once that happened.
  bool fill_until_stuck(const std::string& conf, Peer& deaf, std::vector<Peer>& viewers) {
    const int coord_side = accepted(0);
    const std::string nick(kNickBytes, 'n');
    for (int i = 0; i < 200; ++i) {
      viewers.push_back(Peer::connect_to(m_port));
      if (!handshake_viewer(viewers.back(), conf, nick)) return false;
      if (!eventually([&] { return nominations_to(deaf, coord_side) > i; }, 1500)) return true;
    }
    return false;
  }

  int accepted(size_t index) {
    std::lock_guard<std::mutex> hold(m_accepted_lock);
    return index < m_accepted.size() ? m_accepted[index] : -1;
  }

  static constexpr int kNickBytes = 900;
  std::mutex m_accepted_lock;
  std::vector<int> m_accepted;  // the coordinator's side of each connection, in order
  Admission& m_admission = test_admission();
  std::atomic<bool> m_small_buffers{false};
};

// Where a pairing stops moving: each leaves its port with a caller that idles.
enum class Stall { sender_before_approve, sender_after_listen, viewer_after_connect,
                   sender_after_happy };

TEST_F(CoordinatorLimits, UnconfirmedPairingGivesItsPortBackAndEndsTheViewer) {
  for (Stall stall : {Stall::sender_before_approve, Stall::sender_after_listen,
                      Stall::viewer_after_connect, Stall::sender_after_happy}) {
    SCOPED_TRACE(static_cast<int>(stall));
    const std::string conf = "idle-" + std::to_string(static_cast<int>(stall));
    Pairing idle = Pairing::join(m_port, conf);
    idle.nominated();
    if (stall == Stall::sender_before_approve) {
      // A nomination that is never approved ends the viewer's service as well, and its late
      // "Approve " finds nobody to pair with.
      EXPECT_TRUE(idle.viewer.closed_within(kWaitMs));
      idle.sender.send("Approve " + idle.V + " ");
      EXPECT_TRUE(idle.sender.silent_for(kQuietMs));
      EXPECT_TRUE(pool_full());
    } else {
      idle.approved();
      if (stall != Stall::sender_after_listen) idle.listening();
      if (stall == Stall::sender_after_happy) {
        idle.viewer.send("Connected " + idle.S + " " + idle.P);
        EXPECT_EQ(idle.sender.next(), "Remoteseat Happy " + idle.V + " " + idle.P);
      }
      EXPECT_FALSE(pool_full());
      // The pairing is abandoned: the viewer's service ends, the port cools and comes back.
      EXPECT_TRUE(idle.viewer.closed_within(kWaitMs));
      EXPECT_TRUE(eventually(pool_full, kWaitMs));
      // The late confirmation of the abandoned pairing changes nothing.
      idle.sender.send("Sender Happy " + idle.V + " " + idle.P);
    }

    // The sender stays, and the next viewer pairs with it.
    Peer next = Peer::connect_to(m_port);
    ASSERT_TRUE(handshake_viewer(next, conf, "next"));
    Pairing real;
    real.sender = std::move(idle.sender);
    real.viewer = std::move(next);
    real.nominated("next");
    real.approved();
    real.listening();
    real.completed();
  }
}

// The pairing thread of a conference whose sender does not read waits in its send without the
// registry's locks: other conferences register and pair meanwhile.
TEST_F(CoordinatorLimits, SenderThatNeverReadsHoldsUpNoOtherConference) {
  Caller::Limits limits;
  limits.peer_send_ms = 60000;  // the stall lasts the whole test
  // Repeats forwarded as distinct messages would be: the quickest way to fill a deaf peer.
  limits.acted_remembered = 0;
  Caller::set_limits(limits);
  m_small_buffers.store(true);
  Peer deaf = deaf_sender("deaf");
  std::vector<Peer> viewers;
  ASSERT_TRUE(fill_until_stuck("deaf", deaf, viewers));

  // Another viewer of the stuck conference joins it, and meanwhile another conference registers
  // and pairs.
  Peer late = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_viewer(late, "deaf", "late"));
  Pairing other = Pairing::join(m_port, "not-deaf");
  other.run_to_end();
  EXPECT_TRUE(eventually([] { return g_activelist.waiting("deaf") >= 1; }, kWaitMs));
  deaf.close();  // its unread data makes the close a reset: the blocked send fails at once
}

// With the usual send limit a sender that stops reading is hung up on.
TEST_F(CoordinatorLimits, SenderThatNeverReadsIsDropped) {
  Caller::Limits limits;
  limits.peer_send_ms = 300;
  Caller::set_limits(limits);
  m_small_buffers.store(true);
  Peer deaf = deaf_sender("dropped");
  std::vector<Peer> viewers;
  EXPECT_TRUE(fill_until_stuck("dropped", deaf, viewers));
  EXPECT_TRUE(deaf.closed_within(kWaitMs));
  viewers.clear();  // those that joined after the drop made a conference of their own
  EXPECT_TRUE(eventually([] { return !g_activelist.has("dropped"); }, kWaitMs));
}

// A forward to a viewer that reads nothing waits in its send without the caller registry's lock:
// the pairing of another conference, which forwards through the same registry, completes.
TEST_F(CoordinatorLimits, ViewerThatNeverReadsHoldsUpNoPairingOfAnotherConference) {
  Caller::Limits limits;
  limits.peer_send_ms = 60000;  // the stall lasts the whole test
  // Repeats forwarded as distinct messages would be: the quickest way to fill a deaf peer.
  limits.acted_remembered = 0;
  Caller::set_limits(limits);
  m_small_buffers.store(true);
  Pairing stuck;
  stuck.sender = Peer::connect_to(m_port);
  ASSERT_TRUE(handshake_sender(stuck.sender, "stuck"));
  ASSERT_TRUE(eventually([] { return g_activelist.has("stuck"); }, kWaitMs));
  stuck.viewer = deaf_peer();
  ASSERT_TRUE(handshake_viewer(stuck.viewer, "stuck", "deaf"));
  stuck.nominated("deaf");
  stuck.approved();
  // Every "Listening " is forwarded as a "Connect " to the viewer, which takes none of them: the
  // sender's dispatcher ends up in a send that cannot finish.
  const int coord_side = accepted(1);
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "Listening " + stuck.V + " " + stuck.P + '\0';
  stuck.sender.send_raw(flood);
  ASSERT_TRUE(eventually(
      [&] {
        return queued(stuck.viewer.fd(), FIONREAD) > 0 && queued(coord_side, SIOCOUTQNSD) > 0;
      },
      kWaitMs));

  Pairing other = Pairing::join(m_port, "not-stuck");
  other.run_to_end();
  stuck.viewer.close();  // its unread data makes the close a reset: the blocked send fails at once
}

// One deadline covers the whole handshake: a caller that says nothing and one that trickles its
// phrases, each within the time a single phrase may take, are both dropped unregistered.
TEST_F(CoordinatorLimits, HandshakeHasOneDeadline) {
  Caller::Limits limits;
  limits.handshake_ms = 600;
  Caller::set_limits(limits);
  const std::vector<std::string> phrases = {"HBQ Caller is Remoteseat", "HBQ Remoteseat 1.2",
                                            "From Remoteseat name slow",
                                            "From Remoteseat join trickle"};
  for (int pause_ms : {-1, 250}) {  // -1: silent
    SCOPED_TRACE(pause_ms);
    Peer caller = Peer::connect_to(m_port);
    ASSERT_EQ(caller.next(), "HBQ Coordinator 1.2");
    if (pause_ms >= 0) {
      for (const std::string& phrase : phrases) {
        caller.send(phrase);
        usleep(pause_ms * 1000);  // the trickle itself; a slow machine only makes it slower
      }
    }
    EXPECT_TRUE(caller.closed_within(kWaitMs));
    EXPECT_FALSE(g_activelist.has("trickle"));
  }
}

// Beyond the cap a caller is closed before any greeting; a place that frees up serves again, and
// a real pairing completes next to callers that idle at the cap.
TEST_F(CoordinatorLimits, CallersBeyondTheCapAreTurnedAwayAtOnce) {
  constexpr int kCap = 6;
  Caller::Limits limits;
  limits.handshake_ms = 60000;  // the idle callers stay for the whole test
  limits.greeting_grace_ms = 60000;  // and never count as stalled, so none makes way
  Caller::set_limits(limits);
  m_admission.set_limits(Admission::Limits{kCap, kCap, 0});
  std::vector<Peer> idle;
  for (int i = 0; i < kCap - 2; ++i) {
    idle.push_back(Peer::connect_to(m_port));
    ASSERT_EQ(idle.back().next(), "HBQ Coordinator 1.2");
  }
  Pairing real = Pairing::join(m_port, "capped");  // the last two places
  for (int i = 0; i < 3; ++i) {
    Peer extra = Peer::connect_to(m_port);
    std::vector<std::string> seen;
    EXPECT_TRUE(extra.closed_within(kWaitMs, &seen));
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(m_admission.served(), kCap);
  real.run_to_end();

  idle.pop_back();  // one place frees up when its servicer has ended
  ASSERT_TRUE(eventually([this] { return m_admission.served() < kCap; }, kWaitMs));
  Peer again = Peer::connect_to(m_port);
  EXPECT_EQ(again.next(), "HBQ Coordinator 1.2");
}

}  // namespace
}  // namespace coord_test
