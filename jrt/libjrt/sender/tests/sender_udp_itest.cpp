// The sender's UDP road over loopback: probes that enable a receiver's UDP and those that must
// not, stripes as express packets that decode to the stripe, pacing from the acknowledgements,
// and the probe listener's thread ending with its link. How each receiver's tiles are paced is in
// sender_pacing_itest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/sender/sender_loop.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"
#include "jrt/libjrt/sender/tests/udp_test_peer.h"
#include "jrt/libjrt/sender/udp_seam.h"
#include "tiles/zyk_tiles.h"

namespace {

using jrt_test::test_receiver;
using sender_test::enable_udp;
using sender_test::harness;
using sender_test::join_one;
using sender_test::joined_receiver;
using sender_test::probe;
using sender_test::udp_peer;
using sender_test::udp_snapshot;
using zyk::test::eventually;

TEST(SenderUdp, OnlyAValidProbeFromTheTcpPeerEnablesUdp) {
  harness h;
  joined_receiver r = join_one(h);
  ASSERT_TRUE(r.link);
  ASSERT_GE(r.config.udp_port, uint32_t(JRT_UDP_BASE_PORT));
  const uint32_t a = r.config.probe_word_a, b = r.config.probe_word_b;
  ASSERT_TRUE(a != 0 || b != 0);

  udp_peer local("127.0.0.1"), stranger("127.0.0.2");
  ASSERT_TRUE(local.bound && stranger.bound);
  std::vector<uint8_t> bad_len = probe(a, b);
  bad_len[4] = 39;
  std::vector<uint8_t> bad_type = probe(a, b);
  bad_type[0] = 0xE1;
  std::vector<uint8_t> short_probe = probe(a, b);
  short_probe.resize(jrt_udp_probe::wire_size - 1);
  struct refused {
    const char* what;
    const udp_peer& from;
    std::vector<uint8_t> bytes;
  };
  const refused cases[] = {
      {"right words from another address", stranger, probe(a, b)},
      {"wrong word a", local, probe(a ^ 1, b)},
      {"wrong word b", local, probe(a, b + 1)},
      {"39 bytes", local, short_probe},
      {"len 39", local, bad_len},
      {"type 0xE1", local, bad_type},
      {"empty", local, {}},
  };
  // Then a flood of junk: looked at, barely reported.
  constexpr int kFlood = 100;
  zyk::test::log_capture capture;
  for (const refused& c : cases) ASSERT_TRUE(c.from.send_to_sender(c.bytes, r.config.udp_port)) << c.what;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(local.send_to_sender(probe(a, ~b), r.config.udp_port));
  const int64_t refusals = int64_t(std::size(cases)) + kFlood;
  const bool all_seen = eventually([&] { return r.link->probe_datagrams.load() == refusals; },
                                   jrt_test::kDefaultTimeoutMs);
  const std::string err = capture.text();
  ASSERT_TRUE(all_seen) << r.link->probe_datagrams.load();
  EXPECT_FALSE(r.link->udp_enabled.load());
  size_t reported = 0;
  for (size_t at = err.find("udp received "); at != std::string::npos;
       at = err.find("udp received ", at + 1)) {
    ++reported;
  }
  EXPECT_LT(reported, size_t(32)) << "a flood is not reported datagram by datagram";
  EXPECT_NE(err.find("udp datagram not from the receiver's address ignored\n"), std::string::npos);
  EXPECT_NE(err.find("payload size not correct\n"), std::string::npos);

  ASSERT_TRUE(enable_udp(r, local));
  EXPECT_EQ(r.link->udp_address.sin_port, local.local.sin_port);
  EXPECT_EQ(r.link->udp_address.sin_addr.s_addr, local.local.sin_addr.s_addr);
}

// A window of one 4:2:0 MCU row per stripe with detail enough for several tiles per stripe.
constexpr int kWidth = 512;
constexpr int kStripeRows = 16;
constexpr int kStripes = 2;
constexpr uint32_t kUdpWindow = 0x4200077;

uint8_t pattern(int x, int y, int channel) {
  const double v = 128 + 90 * std::sin(x / (3.0 + channel)) * std::cos(y / (2.5 + channel));
  return uint8_t(std::lround(v));
}

// Stripe i (from the bottom) as the capture hands it: BGRA rows bottom-up.
std::vector<uint8_t> stripe_pixels(int i) {
  std::vector<uint8_t> px(size_t(kWidth) * kStripeRows * 4);
  for (int r = 0; r < kStripeRows; ++r) {
    const int y = i * kStripeRows + r;
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &px[(size_t(r) * kWidth + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = pattern(x, y, c);
      p[3] = 255;
    }
  }
  return px;
}

constexpr client_rect kUdpRect{0, 0, kWidth, kStripeRows * kStripes};

// Stripe i (from the bottom) of the frame, as the capture hands it over.
void fan_out_udp_stripe(harness& h, const settings_snapshot& snap, int i) {
  const std::vector<uint8_t> px = stripe_pixels(i);
  captured_stripe st;
  st.window = kUdpWindow;
  st.width = kWidth;
  st.rows = kStripeRows;
  st.bottom_row = sender_test::kRootHeight - kUdpRect.h + i * kStripeRows;
  st.client_w = uint16_t(kUdpRect.w);
  st.client_h = uint16_t(kUdpRect.h);
  st.pixels = malloc(px.size());
  memcpy(st.pixels, px.data(), px.size());
  st.free_pixels = free;
  st.params.quality = snap.udp_quality;
  st.params.sampling = JRT_SAMPLING_420;
  st.sampling = JRT_SAMPLING_420;
  st.snapshot = snap;
  st.last = i + 1 == kStripes;
  h.sender().fan_out_stripe(st);
}

void start_udp_frame(harness& h) {
  h.sender().admit_receivers();
  h.sender().announce_geometry(kUdpWindow, sender_test::kRootWidth, sender_test::kRootHeight);
}

void capture_udp_frame(harness& h, const settings_snapshot& snap) {
  start_udp_frame(h);
  for (int i = 0; i < kStripes; ++i) fan_out_udp_stripe(h, snap, i);
  h.sender().send_frame_end(kUdpWindow, kUdpRect, snap);
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha is not carried
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
    ++n;
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

struct tile_stats {
  int tiles = 0;
  int negative = 0;
  int mcus = 0;
  bool last_is_negative = false;
  double worst_psnr = 99;
  std::vector<std::vector<uint8_t>> packets;
};

// Reads express packets until the frame's last tile and decodes each against the stripes.
tile_stats read_frame_tiles(const udp_peer& peer, int32_t frame = 1) {
  tile_stats s;
  for (;;) {
    const std::vector<uint8_t> d = peer.receive();
    if (d.empty()) return s;
    s.packets.push_back(d);
    jrt_tile_hdr t;
    EXPECT_TRUE(zyk::tiles::DecodeTileHeader(d, t));
    EXPECT_EQ(t.type, JRT_EXPRESS_TYPE);
    EXPECT_EQ(t.window, int32_t(kUdpWindow));
    EXPECT_EQ(t.mcu_size, JRT_MCU_SIZE_420);
    EXPECT_EQ(t.flags & JRT_TILE_SHOW_PARTIAL, JRT_TILE_SHOW_PARTIAL);
    EXPECT_LE(d.size(), size_t(JRT_MAX_TILE_BYTES));
    EXPECT_EQ(std::abs(t.frame), frame);
    ++s.tiles;
    s.mcus += t.mcus;
    // The tile's own rectangle, decoded on its own, against the stripe it came from.
    std::vector<uint8_t> out(size_t(t.w) * t.h * 4, 0);
    const int ok = DecompressTilesPatch(d.data() + t.hdr_len, 4, t.w * t.h,
                                        int(d.size()) - t.hdr_len, t.mcus, 0, t.w, out.data());
    EXPECT_EQ(ok, 1);
    // Decoded rows run bottom-up like the stripe's; t.y is the tile's top row on the screen.
    std::vector<uint8_t> want(out.size());
    for (int r = 0; r < t.h; ++r) {
      const int y = kStripes * kStripeRows - (t.y + t.h) + r;
      for (int x = 0; x < t.w; ++x) {
        for (int c = 0; c < 3; ++c) want[(size_t(r) * t.w + x) * 4 + c] = pattern(t.x + x, y, c);
      }
    }
    s.worst_psnr = std::min(s.worst_psnr, psnr(out, want));
    if (t.frame < 0) {
      ++s.negative;
      s.last_is_negative = true;
      return s;
    }
  }
}

sender_options udp_options() {
  sender_options o = harness::default_options();
  o.enable_tu = false;  // a receiver without UDP gets its frames on stream 0 over TCP
  o.compress_tiles = CompressTilesPatch;
  return o;
}

TEST(SenderUdp, StripesGoOnceAsExpressPacketsToEveryUdpReceiver) {
  harness h(udp_options());
  joined_receiver a = join_one(h), b = join_one(h), tcp_only = join_one(h);
  ASSERT_TRUE(a.link && b.link && tcp_only.link);
  udp_peer pa, pb;
  ASSERT_TRUE(enable_udp(a, pa));
  ASSERT_TRUE(enable_udp(b, pb));

  capture_udp_frame(h, udp_snapshot());

  // Frame counters start at 1.
  const tile_stats sa = read_frame_tiles(pa), sb_ = read_frame_tiles(pb);
  constexpr int kMcus = kStripes * (kWidth / 16);
  for (const tile_stats* s : {&sa, &sb_}) {
    EXPECT_TRUE(s->last_is_negative);
    EXPECT_EQ(s->negative, 1);
    EXPECT_EQ(s->mcus, kMcus) << "every MCU exactly once";
    EXPECT_GT(s->tiles, kStripes) << "several tiles per stripe";
    EXPECT_GE(s->worst_psnr, 30.0);
  }
  EXPECT_EQ(sa.packets, sb_.packets) << "one encoding, the same packets to both";
  size_t bytes = 0;
  for (const auto& p : sa.packets) bytes += p.size();
  fprintf(stderr, "figures: %d tiles, %zu bytes for %d x %d pixels, worst tile PSNR %.1f dB\n",
          sa.tiles, bytes, kWidth, kStripes * kStripeRows, sa.worst_psnr);
  // What follows the frame's last tile is the next frame's first.
  capture_udp_frame(h, udp_snapshot());
  jrt_tile_hdr next;
  ASSERT_TRUE(zyk::tiles::DecodeTileHeader(pa.receive(), next));
  EXPECT_EQ(next.frame, 2);

  // Over TCP the UDP receivers get neither stripes nor the frame end; the other one gets both.
  for (joined_receiver* r : {&a, &b}) {
    test_receiver::message m;
    std::vector<test_receiver::message> before;
    ASSERT_TRUE(r->tcp->read_until(JRT_ACK, m, &before));
    for (const auto& x : before) {
      EXPECT_NE(x.header.type, JRT_FRAME_END);
      EXPECT_NE(x.header.type, JRT_PIXELS_COMPRESSED);
    }
  }
  test_receiver::message m;
  std::vector<test_receiver::message> before;
  ASSERT_TRUE(tcp_only.tcp->read_until(JRT_FRAME_END, m, &before));
  int stripes = 0;
  for (const auto& x : before) stripes += x.header.type == JRT_PIXELS_COMPRESSED;
  EXPECT_EQ(stripes, kStripes);
  EXPECT_EQ(m.header.frame, 1);
}

// By the number of other windows the sender saw first: a window's id does not change its choice.
class WindowsSeenFirst : public ::testing::TestWithParam<int> {};

TEST_P(WindowsSeenFirst, ALinkEnabledWithinAFrameGetsThatFrameOverTcpAndTheNextByUdp) {
  harness h(udp_options());
  for (int w = 1; w <= GetParam(); ++w) h.capture(kUdpWindow + uint32_t(w));
  joined_receiver early = join_one(h), late = join_one(h);
  ASSERT_TRUE(early.link && late.link);
  udp_peer pe, pl;
  ASSERT_TRUE(enable_udp(early, pe));
  const settings_snapshot snap = udp_snapshot();

  start_udp_frame(h);
  fan_out_udp_stripe(h, snap, 0);
  test_receiver::message m;
  ASSERT_TRUE(late.tcp->read_until(JRT_PIXELS_COMPRESSED, m)) << "frame 1 chose TCP";
  ASSERT_TRUE(enable_udp(late, pl));
  for (int i = 1; i < kStripes; ++i) fan_out_udp_stripe(h, snap, i);
  h.sender().send_frame_end(kUdpWindow, kUdpRect, snap);

  ASSERT_TRUE(late.tcp->read_until(JRT_PIXELS_COMPRESSED, m));
  ASSERT_TRUE(late.tcp->read_until(JRT_FRAME_END, m));
  EXPECT_EQ(m.header.frame, 1);
  EXPECT_EQ(m.header.count, kStripes);
  EXPECT_TRUE(read_frame_tiles(pe).last_is_negative);

  capture_udp_frame(h, snap);
  jrt_tile_hdr first;
  ASSERT_TRUE(zyk::tiles::DecodeTileHeader(pl.receive(), first));
  EXPECT_EQ(first.frame, 2) << "no tile of the frame that went over TCP";
  const tile_stats s = read_frame_tiles(pl, 2);
  EXPECT_TRUE(s.last_is_negative);
  EXPECT_EQ(s.mcus + first.mcus, kStripes * (kWidth / 16));
}

INSTANTIATE_TEST_SUITE_P(SenderUdp, WindowsSeenFirst, ::testing::Values(0, 40),
                         [](const auto& info) { return "after_" + std::to_string(info.param); });

// The real tile encoder, failing on its first stripe after emitting what it had.
std::atomic<int> g_encodes{0};
int first_stripe_fails(const void* pixels, int bpp, int width, int height,
                       zyk::tiles::TileQueue* queue, void* unused, int* word,
                       const codec_params* params, jrt_tile_emit_fn emit) {
  const int ok = CompressTilesPatch(pixels, bpp, width, height, queue, unused, word, params, emit);
  return g_encodes.fetch_add(1) == 0 ? 0 : ok;
}

TEST(SenderUdp, AFailingTileEncoderCostsOnlyThatStripe) {
  sender_options options = udp_options();
  options.compress_tiles = first_stripe_fails;
  g_encodes.store(0);
  harness h(options);
  joined_receiver r = join_one(h);
  ASSERT_TRUE(r.link);
  udp_peer peer;
  ASSERT_TRUE(enable_udp(r, peer));
  zyk::test::log_capture capture;
  capture_udp_frame(h, udp_snapshot());
  // Only the second stripe's tiles come, ending with the frame's last one.
  const tile_stats s = read_frame_tiles(peer);
  const std::string err = capture.text();
  EXPECT_TRUE(s.last_is_negative);
  EXPECT_EQ(s.mcus, kWidth / 16) << "the failed stripe sends no tile at all";
  EXPECT_NE(err.find("HBQ: Compression encoder returns error\n"), std::string::npos) << err;
  EXPECT_NE(err.find("CompressTilesPatch failure\n"), std::string::npos) << err;
  EXPECT_FALSE(r.link->failed());
  // The next frame goes whole.
  capture_udp_frame(h, udp_snapshot());
  EXPECT_EQ(read_frame_tiles(peer, 2).mcus, kStripes * (kWidth / 16));
}

TEST(SenderUdp, AcknowledgementsMoveThePacing) {
  harness h;
  joined_receiver r = join_one(h);
  ASSERT_TRUE(r.link);
  // Four bad in a row slow the pacing to 1 ms; four more, none worse than before, leave it; one
  // worse than at the slowdown slows it again. One write, with stray bytes between the records.
  std::vector<uint8_t> burst;
  for (uint8_t percent : {30, 30, 30, 30, 20, 20, 20, 20, 40}) {
    ack_msg ack;
    ack.percent = percent;
    const auto bytes = jrt_encoded(ack);
    burst.insert(burst.end(), bytes.begin(), bytes.end());
    burst.insert(burst.end(), {0x00, 0x42, 0xFF});
  }
  zyk::test::log_capture capture;
  ASSERT_TRUE(r.tcp->send_bytes(burst.data(), burst.size()));
  const bool slowed =
      eventually([&] { return r.link->pacing_ms.load() == 2; }, jrt_test::kDefaultTimeoutMs);
  // The reader takes everything sent before the end of the stream.
  r.tcp->close();
  const bool ended = h.wait_bridges(0);
  const std::string err = capture.text();
  ASSERT_TRUE(slowed) << r.link->pacing_ms.load();
  ASSERT_TRUE(ended);
  EXPECT_EQ(r.link->pacing_ms.load(), 2);
  EXPECT_NE(err.find("UDP pacing slowed to 1 ms to reduce loss rate\n"), std::string::npos) << err;
  EXPECT_NE(err.find("UDP pacing slowed to 2 ms to reduce loss rate\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("ack read error"), std::string::npos) << "a viewer that closes has left";
}

// However a viewer closes its connection, it has left: its link ends, and nothing that reads as
// an error is printed (that is for a read that fails).
TEST(SenderUdp, AViewerThatClosesItsConnectionHasLeft) {
  enum class how { close, close_with_frames_unread, reset };
  for (how way : {how::close, how::close_with_frames_unread, how::reset}) {
    SCOPED_TRACE(int(way));
    harness h;
    joined_receiver r = join_one(h);
    ASSERT_TRUE(r.link);
    if (way != how::close) {
      h.capture();
      pollfd p{r.tcp->fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, jrt_test::kDefaultTimeoutMs), 1) << "frames on their way";
    }
    if (way == how::reset) {
      const linger abort_now{1, 0};
      ASSERT_EQ(setsockopt(r.tcp->fd(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now), 0);
    }
    zyk::test::log_capture capture;
    r.tcp->close();
    const bool ended = h.wait_bridges(0);
    const std::string err = capture.text();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err.find("ack read error"), std::string::npos) << err;
  }
}

TEST(SenderUdp, OnlyAReadThatFailsIsAnAckReadError) {
  EXPECT_EQ(ack_stream_end_of(0, 0), ack_stream_end::viewer_left);
  EXPECT_EQ(ack_stream_end_of(-1, ECONNRESET), ack_stream_end::viewer_left);
  for (int error : {ETIMEDOUT, EHOSTUNREACH, ENOTCONN, EBADF, ENOMEM}) {
    EXPECT_EQ(ack_stream_end_of(-1, error), ack_stream_end::read_error) << error;
  }
}

TEST(SenderUdp, TheProbeListenerEndsWithItsLink) {
  // A sanitizer's runtime may start a thread of its own with the process's first thread: let it.
  std::thread([] {}).join();
  const int threads_before = sender_test::thread_count();
  {
    harness h;
    joined_receiver r = join_one(h);
    ASSERT_TRUE(r.link);
    // One link that fails before its configuration reply, one that joined and then leaves.
    test_receiver early(h.pair());
    ASSERT_TRUE(early.read_config());
    early.close();
    r.tcp->close();
    ASSERT_TRUE(h.wait_bridges(0));
    EXPECT_EQ(r.link->udp_socket, -1);
    EXPECT_FALSE(r.link->probe_thread.joinable());
  }
  EXPECT_TRUE(eventually([&] { return sender_test::thread_count() <= threads_before; },
                         jrt_test::kDefaultTimeoutMs))
      << sender_test::thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
