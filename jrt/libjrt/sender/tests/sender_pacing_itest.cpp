// Pacing in the sender's loops: each UDP receiver's express packets are spaced by its own pacing
// and nobody else's; a slow-paced UDP receiver holds up no TCP receiver of its writer; datagrams
// the kernel refuses are counted; receivers admitted together learn a window's geometry before
// any of its pixels; a non-interactive frame end waits only until pacing_ms have passed since the
// previous wait ended. The loops run on a clock of the test's that stands still until the test
// moves it, so every spacing is exact and no check depends on the machine's speed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"
#include "jrt/libjrt/sender/tests/udp_test_peer.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

using jrt_test::auto_receiver;
using jrt_test::test_receiver;
using sender_test::harness;
using sender_test::join_one;
using sender_test::joined_receiver;
using sender_test::udp_peer;
using sender_test::udp_snapshot;
using zyk::test::eventually;

constexpr int64_t kMs = 1000000;

// The loops' clock. It starts at the real monotonic time, so it stays near the times a link takes
// for itself (acknowledgement arrivals) and no stall limit is reached.
std::atomic<int64_t> g_now{0};
int64_t test_clock() { return g_now.load(); }

// A tile encoder that makes kTiles small numbered packets per stripe; the sender never looks
// inside them.
constexpr int kTiles = 4;
int numbered_tiles(const void*, int, int, int, zyk::tiles::TileQueue*, void*, int* word,
                   const codec_params*, jrt_tile_emit_fn emit) {
  *word = 0;
  for (int i = 0; i < kTiles; ++i) {
    unsigned char packet[48] = {JRT_EXPRESS_TYPE, static_cast<unsigned char>(i)};
    emit(packet, sizeof packet);
  }
  return 1;
}

// Datagrams to this port are refused as by a full send buffer.
std::atomic<int> g_refusing_port{-1};
ssize_t send_or_refuse(int fd, const void* data, size_t length, const sockaddr_in& to, int flags) {
  if (ntohs(to.sin_port) == g_refusing_port.load()) {
    errno = EAGAIN;
    return -1;
  }
  return zyk::platform::net::send_to(fd, data, length, to, flags);
}

sender_options paced_options() {
  sender_options o = harness::default_options();
  o.enable_tu = false;  // a receiver without UDP gets its frames on stream 0 over TCP
  o.compress_tiles = numbered_tiles;
  o.clock = test_clock;
  o.udp_send = send_or_refuse;
  return o;
}

// Takes every datagram waiting at peer now.
int drain(const udp_peer& peer) {
  int n = 0;
  while (!peer.receive(0).empty()) ++n;
  return n;
}

// A UDP receiver with its own loopback socket.
struct udp_receiver {
  joined_receiver r;
  udp_peer peer;
  int received = 0;
};

// Joins n receivers and enables UDP for each (pacing 0 until set).
std::vector<std::unique_ptr<udp_receiver>> join_udp(harness& h, size_t n) {
  std::vector<std::unique_ptr<udp_receiver>> rs;
  for (size_t i = 0; i < n; ++i) {
    rs.push_back(std::make_unique<udp_receiver>());
    rs.back()->r = join_one(h);
    EXPECT_TRUE(rs.back()->r.link && sender_test::enable_udp(rs.back()->r, rs.back()->peer));
  }
  return rs;
}

// ---- Each receiver's own pacing -------------------------------------------------------------------

struct spacing_case {
  const char* name;
  std::vector<int32_t> pacing_ms;  // per receiver
  int stripes;
  // Per receiver, when each of its datagrams leaves (ms after the frame was captured). A wait
  // follows every datagram and counts from the end of the previous wait, which ended long before
  // the frame: the second datagram goes at once.
  std::vector<std::vector<int>> sent_at;
};
std::ostream& operator<<(std::ostream& os, const spacing_case& c) { return os << c.name; }

class TileSpacing : public ::testing::TestWithParam<spacing_case> {};

TEST_P(TileSpacing, EachReceiversDatagramsFollowItsOwnPacing) {
  const spacing_case& c = GetParam();
  g_now.store(zyk::platform::monotonic_ticks());
  harness h(paced_options());
  auto rs = join_udp(h, c.pacing_ms.size());
  for (size_t i = 0; i < rs.size(); ++i) rs[i]->r.link->pacing_ms.store(c.pacing_ms[i]);
  const int64_t start = g_now.load() + 1000 * kMs;  // the loops have run a while
  g_now.store(start);
  h.capture(sender_test::kWindow, udp_snapshot(), c.stripes);

  std::set<int> times;
  for (const auto& per : c.sent_at) times.insert(per.begin(), per.end());
  for (int t : times) {
    SCOPED_TRACE("at " + std::to_string(t) + " ms");
    g_now.store(start + t * kMs);
    for (size_t i = 0; i < rs.size(); ++i) {
      int due = 0;
      for (int at : c.sent_at[i]) due += at <= t;
      udp_receiver& r = *rs[i];
      EXPECT_TRUE(eventually(
          [&] {
            r.received += drain(r.peer);
            return r.received >= due;
          },
          jrt_test::kDefaultTimeoutMs))
          << "receiver " << i;
      EXPECT_EQ(r.received, due) << "receiver " << i;
    }
  }
  // Nothing beyond the frame's tiles comes later (a window for what must not happen).
  for (auto& r : rs) {
    EXPECT_TRUE(r->peer.receive(100).empty());
    EXPECT_EQ(r->r.link->udp_refused.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SenderPacing, TileSpacing,
    ::testing::Values(
        spacing_case{"unpaced_beside_5_and_12_ms", {0, 5, 12}, 1,
                     {{0, 0, 0, 0}, {0, 0, 5, 10}, {0, 0, 12, 24}}},
        spacing_case{"two_stripes_run_on", {7}, 2, {{0, 0, 7, 14, 21, 28, 35, 42}}},
        spacing_case{"above_20_ms_counts_as_20", {35, 20}, 1, {{0, 0, 20, 40}, {0, 0, 20, 40}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Nobody waits for a UDP receiver ----------------------------------------------------------------

TEST(SenderPacing, ASlowPacedUdpReceiverHoldsUpNoTcpReceiverOfItsWriter) {
  g_now.store(zyk::platform::monotonic_ticks());
  harness h(paced_options());
  auto udp = join_udp(h, 1);
  udp[0]->r.link->pacing_ms.store(20);
  // Fewer than 16 links: all on one writer. The TCP receivers have no UDP enabled.
  auto_receiver tcp_a(h.pair()), tcp_b(h.pair());
  const auto joined = [](const auto& s) { return s.joined; };
  ASSERT_TRUE(tcp_a.wait_for(joined) && tcp_b.wait_for(joined));
  ASSERT_TRUE(h.wait_live(3));
  g_now.fetch_add(1000 * kMs);

  // The clock stands still: the UDP receiver's third datagram never comes due.
  constexpr int kFrames = 3;
  for (int f = 0; f < kFrames; ++f) h.capture(sender_test::kWindow, udp_snapshot(), 2);
  for (auto_receiver* rx : {&tcp_a, &tcp_b}) {
    EXPECT_TRUE(rx->wait_for([](const auto& s) { return s.count(JRT_FRAME_END) == kFrames; }));
  }
  EXPECT_EQ(drain(udp[0]->peer), 2);
  EXPECT_FALSE(udp[0]->r.link->failed());
}

TEST(SenderPacing, DatagramsTheKernelRefusesAreCounted) {
  g_now.store(zyk::platform::monotonic_ticks());
  harness h(paced_options());
  auto rs = join_udp(h, 2);
  g_refusing_port.store(ntohs(rs[0]->peer.local.sin_port));
  zyk::test::log_capture capture;
  h.capture(sender_test::kWindow, udp_snapshot(), 2);
  EXPECT_TRUE(eventually([&] { return rs[0]->r.link->udp_refused.load() == 2 * kTiles; },
                         jrt_test::kDefaultTimeoutMs));
  EXPECT_TRUE(eventually([&] { return rs[1]->r.link->udp_sent.load() == 2 * kTiles; },
                         jrt_test::kDefaultTimeoutMs));
  const std::string err = capture.text();
  const size_t named =
      err.find("HBQ: the kernel refused 1 datagrams to the viewer on UDP socket ");
  ASSERT_NE(named, std::string::npos) << "they are told, once a second: " << err;
  EXPECT_EQ(err.find(" (0 sent)\n", named), err.find('\n', named) - 9) << err;
  EXPECT_EQ(drain(rs[1]->peer), 2 * kTiles);
  EXPECT_EQ(rs[0]->r.link->udp_sent.load(), 0);
  EXPECT_EQ(rs[1]->r.link->udp_refused.load(), 0);
  EXPECT_FALSE(rs[0]->r.link->failed()) << "a refused datagram costs only itself";
  g_refusing_port.store(-1);
}

// ---- Geometry before pixels ---------------------------------------------------------------------

// Receivers that finished their exchange but not yet their handshake are admitted with the
// capture that sends the next frame by UDP: none of them gets a datagram before its loop has
// written it the window's geometry, while the receiver already served gets the frame.
TEST(SenderPacing, ReceiversAdmittedTogetherLearnTheGeometryBeforeAnyPixels) {
  g_now.store(zyk::platform::monotonic_ticks());
  harness h(paced_options());
  auto served = join_udp(h, 1);
  struct late_receiver {
    std::unique_ptr<test_receiver> tcp;
    jrt_cfg_hdr config{};
    udp_peer peer;
  };
  std::vector<std::unique_ptr<late_receiver>> late;
  for (int i = 0; i < 2; ++i) {
    auto r = std::make_unique<late_receiver>();
    r->tcp = std::make_unique<test_receiver>(h.pair());
    ASSERT_TRUE(r->tcp->read_config(&r->config) && r->tcp->send_info());
    // The handshake word comes once the link is queued for admission; its echo waits.
    pollfd p{r->tcp->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, jrt_test::kDefaultTimeoutMs), 1);
    ASSERT_TRUE(r->peer.send_to_sender(sender_test::probe(r->config.probe_word_a,
                                                          r->config.probe_word_b),
                                       r->config.udp_port));
    late.push_back(std::move(r));
  }
  h.sender().admit_receivers();  // both at once
  const auto table = h.sender().active_receivers();
  ASSERT_EQ(table->size(), 3u);
  ASSERT_TRUE(eventually([&] { return (*table)[1]->udp_enabled && (*table)[2]->udp_enabled; },
                         jrt_test::kDefaultTimeoutMs));

  h.capture(sender_test::kWindow, udp_snapshot(), 1);
  EXPECT_TRUE(eventually(
      [&] {
        served[0]->received += drain(served[0]->peer);
        return served[0]->received == kTiles;
      },
      jrt_test::kDefaultTimeoutMs));
  // A window for what must not happen: no pixels ahead of the geometry.
  for (auto& r : late) EXPECT_TRUE(r->peer.receive(100).empty());

  for (auto& r : late) {
    ASSERT_TRUE(r->tcp->echo_handshake());
    test_receiver::message m;
    std::vector<test_receiver::message> before;
    ASSERT_TRUE(r->tcp->read_until(JRT_WINDOW_GEOMETRY, m, &before));
    for (const auto& x : before) EXPECT_EQ(x.header.type, JRT_RELIABLE_ACK);
    EXPECT_FALSE(r->peer.receive().empty()) << "its tiles follow";
  }
}

// ---- Non-interactive frame ends ---------------------------------------------------------------

struct frame_end_case {
  const char* name;
  std::vector<int> spacing_ms;  // between the captures of successive frames
  std::vector<int> held_ms;     // how long each frame end waits after its capture
};
std::ostream& operator<<(std::ostream& os, const frame_end_case& c) { return os << c.name; }

class FrameEndPacing : public ::testing::TestWithParam<frame_end_case> {};

// At pacing_ms 100 a frame end leaves once 100 ms have passed since the previous one's wait
// ended; the first, after a long quiet spell, at once.
TEST_P(FrameEndPacing, AFrameEndWaitsOnlyForWhatIsLeftOfThePacing) {
  const frame_end_case& c = GetParam();
  g_now.store(zyk::platform::monotonic_ticks());
  harness h(paced_options());
  auto_receiver rx(h.pair());
  ASSERT_TRUE(rx.wait_for([](const auto& s) { return s.joined; }));
  const int64_t start = g_now.load() + 1000 * kMs;
  settings_snapshot snap;
  snap.interact_mode = 0;
  snap.pacing_ms = 100;

  std::vector<int> taken{0}, left;
  for (int s : c.spacing_ms) taken.push_back(taken.back() + s);
  for (size_t i = 0; i < taken.size(); ++i) left.push_back(taken[i] + c.held_ms[i]);
  std::set<int> times(taken.begin(), taken.end());
  times.insert(left.begin(), left.end());
  for (int t : times) {
    SCOPED_TRACE("at " + std::to_string(t) + " ms");
    g_now.store(start + t * kMs);
    for (int at : taken) {
      if (at == t) h.capture(sender_test::kWindow, snap);
    }
    int64_t due = 0;
    for (int at : left) due += at <= t;
    EXPECT_TRUE(rx.wait_for([&](const auto& s) { return s.count(JRT_FRAME_END) >= due; }));
    EXPECT_EQ(rx.snapshot().count(JRT_FRAME_END), due);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SenderPacing, FrameEndPacing,
    ::testing::Values(frame_end_case{"together", {0, 0}, {0, 100, 200}},
                      frame_end_case{"further_apart_than_the_pacing", {150, 150}, {0, 0, 0}},
                      frame_end_case{"one_early_one_late", {50, 200}, {0, 50, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
