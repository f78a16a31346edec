// The UDP tile reader of a receiver session, fed by a raw test sender over loopback: a TCP data
// connection carrying the configuration header, and a UDP socket that captures the probes and
// sends express packets made by the real tile codec.
#include "receiver/engine/udp_reader.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/log_capture.h"
#include "platform/net.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/receiver.h"
#include "receiver/engine/tile_bands.h"
#include "receiver/tests/receiver_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/private_net_env.h"
#include "tiles/library/codec_params.h"
#include "tiles/library/tile_queue.h"
#include "tiles/zyk_tiles.h"

namespace net = zyk::platform::net;

namespace {

using receiver_test::header;
using receiver_test::log;
using receiver_test::script;

constexpr int32_t kWindow = 0x77;
constexpr int kW = 160, kH = 48;  // the window, at the screen's origin
constexpr uint32_t kWordA = 0xC0FFEE01, kWordB = 0x5EED0002;

int load_tile_codecs() {
  receiver_test::load_rle_codecs();
  jrt_codecs.DecompressTilesPatch = ::DecompressTilesPatch;
  return 1;
}

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

int port_of(int fd) {
  sockaddr_in a{};
  return net::local_address(fd, &a) ? ntohs(a.sin_port) : 0;
}

int bound_udp(const char* address, int port = 0) {
  const int fd = net::udp_socket();
  const sockaddr_in a = loopback(address, port);
  if (fd < 0 || net::bind_port(fd, port, &a.sin_addr) != 0) {
    net::close_socket(fd);
    return -1;
  }
  return fd;
}

// The bound on a wait for the reader's threads and state.
constexpr int kWaitMs = 5000;

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The source frame: smooth colours with a little texture, so that a 96 x 48 window takes several
// tiles that wrap across MCU rows. Rows top-down on screen, B, G, R, A.
std::vector<uint8_t> screen_image(uint32_t seed) {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  uint32_t r = seed * 2654435761u + 1;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      r ^= r << 13, r ^= r >> 17, r ^= r << 5;
      uint8_t* p = &px[(size_t(y) * kW + x) * 4];
      const int n = int(r & 31);  // the same in every channel: texture, not colour noise
      p[0] = uint8_t(40 + x / 2 + n + int(seed) * 5);
      p[1] = uint8_t(30 + y * 2 + n);
      p[2] = uint8_t(60 + (x + y) / 3 + n);
      p[3] = 0;
    }
  }
  return px;
}

std::vector<std::vector<uint8_t>> g_tiles;  // the codec's emit has no user pointer
void collect_tile(unsigned char* tile, int32_t length) { g_tiles.emplace_back(tile, tile + length); }

// The express packets of one frame of the window: the whole window as one stripe, its last tile
// marked by the negative frame number.
std::vector<std::vector<uint8_t>> frame_tiles(int32_t frame, const std::vector<uint8_t>& screen,
                                              bool show_partial) {
  std::vector<uint8_t> bottom_up(screen.size());
  for (int y = 0; y < kH; ++y) {
    std::memcpy(&bottom_up[size_t(kH - 1 - y) * kW * 4], &screen[size_t(y) * kW * 4], kW * 4);
  }
  codec_params params;
  params.quality = 95;
  params.sampling = JRT_SAMPLING_420;
  zyk::tiles::TileQueue queue;
  jrt_tile_hdr& t = queue.tmpl;
  t.mcu_size = JRT_MCU_SIZE_420;
  t.flags = show_partial ? JRT_TILE_SHOW_PARTIAL : 0;
  t.window = kWindow;
  t.frame = -frame;
  t.x = 0, t.y = 0, t.w = kW, t.h = kH;
  t.win_x = 0, t.win_y = 0, t.win_w = kW, t.win_h = kH;
  g_tiles.clear();
  int word = 0;
  CompressTilesPatch(bottom_up.data(), 4, kW, kH, &queue, nullptr, &word, &params, collect_tile);
  return g_tiles;
}

// What the painted tiles of a swap show, laid out as every backend lays them out.
std::vector<uint8_t> compose(const receiver_test::swap_record& s) {
  std::vector<uint8_t> out(size_t(kW) * kH * 4, 0);
  for (const auto& p : s.patches) {
    const tile_band_layout layout = tile_bands(p.x, p.y, p.w, p.h, p.mcus, p.tile);
    for (int i = 0; i < layout.count; ++i) {
      const tile_band& b = layout.bands[i];
      for (int y = std::max(b.y0, 0); y < std::min(b.y1, kH); ++y) {
        const int k = b.src_row + (b.y1 - 1 - y);
        for (int x = std::max(b.x0, 0); x < std::min(b.x1, kW); ++x) {
          std::memcpy(&out[(size_t(y) * kW + x) * 4], &p.pixels[(size_t(k) * p.w + (x - b.x0)) * 4],
                      3);
        }
      }
    }
  }
  return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
    ++n;
  }
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// One session on a loopback TCP connection, and the raw sender's two sockets.
struct udp_session {
  int listener = -1, tcp = -1, rx_fd = -1;
  int udp = -1;  // the sender's UDP socket: the probes come here, express packets leave here
  std::unique_ptr<Jrt_receiver> rx = std::make_unique<Jrt_receiver>("localhost");
  std::atomic<bool> done{false};
  std::thread session;
  sockaddr_in reader{};  // the reader's address, from its first probe
  std::vector<uint8_t> replies;

  explicit udp_session(int udp_port_override = -1, int udp_fd = -1) {
    udp = udp_fd >= 0 ? udp_fd : bound_udp("127.0.0.1");
    const sockaddr_in any = loopback("127.0.0.1", 0);
    listener = net::tcp_socket();
    net::bind_port(listener, 0, &any.sin_addr);
    net::listen_on(listener, 1);
    tcp = net::tcp_socket();
    net::connect_to(tcp, any.sin_addr, port_of(listener));
    rx_fd = net::accept_socket(listener);
    session = std::thread([this] {
      rx->bridge_receiver(rx_fd);
      done = true;
    });
    jrt_cfg_hdr cfg;
    cfg.udp_port = uint32_t(udp_port_override >= 0 ? udp_port_override : port_of(udp));
    cfg.probe_word_a = kWordA;
    cfg.probe_word_b = kWordB;
    script s;
    s.rec(cfg).rec(tcp_handshake{});
    send_tcp(s);
  }
  void send_tcp(const script& s) { net::send_all(tcp, s.bytes.data(), s.bytes.size()); }
  // The next probe on the sender's UDP socket (its source becomes the reader's address).
  bool next_probe(jrt_udp_probe* probe, int64_t ms = 5000) {
    uint8_t b[64];
    if (net::wait_ready(udp, POLLIN, net::deadline_after_ms(ms)) != 1) return false;
    sockaddr_in from{};
    const ssize_t r = net::recv_from(udp, b, sizeof b, &from, MSG_DONTWAIT);
    if (r != ssize_t(jrt_udp_probe::wire_size)) return false;
    reader = from;
    return jrt_decode(std::span<const uint8_t>(b, size_t(r)), *probe);
  }
  void confirm() { send_tcp(script().msg(header(JRT_RELIABLE_ACK, 0))); }
  void send_udp(const std::vector<uint8_t>& d, int fd = -1) {
    net::send_to(fd >= 0 ? fd : udp, d.data(), d.size(), reader);
  }
  bool stopped_probing() {
    return zyk::test::eventually([&] { return rx->udp().running && !rx->udp().probing; }, kWaitMs);
  }
  size_t swaps() { return log().swap_count(); }
  bool wait_swaps(size_t n) {
    return log().wait_for([&] { return log().swaps.size() >= n; });
  }
  bool received(size_t n) {
    return zyk::test::eventually(
        [&] {
          uint8_t b[4096];
          ssize_t r;
          while ((r = recv(tcp, b, sizeof b, MSG_DONTWAIT)) > 0)
            replies.insert(replies.end(), b, b + r);
          return replies.size() >= n;
        },
        kWaitMs);
  }
  void end() {
    if (tcp >= 0) ::shutdown(tcp, SHUT_RDWR);
    if (session.joinable()) session.join();
  }
  ~udp_session() {
    end();
    for (int fd : {listener, tcp, rx_fd, udp}) net::close_socket(fd);
  }
};

struct UdpReader : testing::Test {
  zyk::test::log_capture quiet;  // what the sessions print is not checked here

  void SetUp() override {
    receiver_set_window_backend(&receiver_test::kRecordingBackend);
    receiver_set_codec_loader(load_tile_codecs);
    log().clear();
  }
  void TearDown() override {
    EXPECT_EQ(receiver_single_painter_refs(), 0);
    receiver_set_window_backend(nullptr);
    receiver_set_codec_loader(nullptr);
  }
};

TEST_F(UdpReader, ProbesUntilConfirmedThenPaintsExpressFrames) {
  udp_session s;
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  EXPECT_EQ(p.type, JRT_UDP_PROBE_TYPE);
  EXPECT_EQ(p.len, 40);
  EXPECT_EQ(p.probe_word_a, kWordA);
  EXPECT_EQ(p.probe_word_b, kWordB);
  ASSERT_TRUE(s.next_probe(&p)) << "unconfirmed, the reader probes again";

  s.confirm();
  const auto screen = screen_image(1);
  const auto tiles = frame_tiles(1, screen, false);
  ASSERT_GE(tiles.size(), 3u) << "the frame should take tiles that wrap across MCU rows";
  for (const auto& t : tiles) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(1));
  ASSERT_TRUE(s.stopped_probing());

  // Every probe sent reached the sender, and none follows the confirmation.
  const int32_t sent = s.rx->udp().probes_sent;
  int captured = 2;
  while (s.next_probe(&p, 0)) ++captured;
  const auto screen2 = screen_image(2);
  for (const auto& t : frame_tiles(2, screen2, false)) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(2));
  EXPECT_EQ(captured, sent);
  EXPECT_FALSE(s.next_probe(&p, 0));
  EXPECT_EQ(s.rx->udp().probes_sent, sent);

  std::lock_guard<std::mutex> hold(log().lock);
  const auto& first = log().swaps[0];
  EXPECT_EQ(first.frame, 1);
  EXPECT_EQ(first.patches.size(), tiles.size());
  EXPECT_EQ(first.dirty_w, kW);
  EXPECT_EQ(first.dirty_h, kH);
  const double db1 = psnr(compose(first), screen), db2 = psnr(compose(log().swaps[1]), screen2);
  std::printf("PSNR of the painted frames: %.1f dB, %.1f dB (%zu tiles)\n", db1, db2, tiles.size());
  EXPECT_GT(db1, 35.0);
  EXPECT_GT(db2, 35.0);
}

TEST_F(UdpReader, DatagramsFromAnotherAddressNeverReachThePainter) {
  const int stranger = bound_udp("127.0.0.2");
  if (stranger < 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  udp_session s;
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  s.confirm();
  // A whole frame of another window from a stranger, then the sender's frame.
  auto foreign = frame_tiles(1, screen_image(3), false);
  for (auto& t : foreign) t[8] = 0x99;  // window id's low byte
  for (const auto& t : foreign) s.send_udp(t, stranger);
  for (const auto& t : frame_tiles(1, screen_image(4), false)) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(1));
  for (const auto& e : log().snapshot()) EXPECT_EQ(e.find("153"), std::string::npos) << e;
  EXPECT_EQ(s.rx->find_window(0x99, 0), nullptr);
  net::close_socket(stranger);
}

TEST_F(UdpReader, HostileDatagramsEndOnlyTheirOwnTile) {
  udp_session s;
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  s.confirm();
  const auto good = frame_tiles(2, screen_image(5), false);
  const std::vector<uint8_t> base = frame_tiles(1, screen_image(6), false).front();
  std::vector<std::vector<uint8_t>> hostile;
  hostile.push_back({});                                   // empty
  hostile.push_back({0xE7, 0x22});                         // a header's first bytes
  hostile.push_back(std::vector<uint8_t>(1500, 0xE7));     // junk of the largest size
  hostile.push_back(std::vector<uint8_t>(4000, 0xE7));     // larger than any datagram read
  auto wrong_type = base;
  wrong_type[0] = 0xE6;
  hostile.push_back(wrong_type);
  auto wrong_len = base;
  wrong_len[4] ^= 1;
  hostile.push_back(wrong_len);
  auto zero_mcu = base;
  zero_mcu[1] = 0x20;
  hostile.push_back(zero_mcu);
  auto mangled = base;  // a header that passes, a jpeglet that does not decode
  for (size_t i = 32; i + 2 < mangled.size(); ++i) mangled[i] = uint8_t(i * 7);
  hostile.push_back(mangled);
  auto huge = base;  // a tile announcing far more than its window
  huge[20] = 0xFF, huge[21] = 0x3F;
  hostile.push_back(huge);
  const int64_t failures = receiver_single_painter()->decode_failures();
  for (const auto& d : hostile) s.send_udp(d);
  for (const auto& t : good) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(1)) << "the session goes on after hostile datagrams";
  EXPECT_FALSE(s.done.load());
  EXPECT_GE(receiver_single_painter()->decode_failures(), failures + 1);
  std::lock_guard<std::mutex> hold(log().lock);
  EXPECT_EQ(log().swaps[0].frame, 2);
  // The frame's own tiles are the last painted before its swap; they show it whole.
  receiver_test::swap_record frame2 = log().swaps[0];
  ASSERT_GE(frame2.patches.size(), good.size());
  frame2.patches.erase(frame2.patches.begin(), frame2.patches.end() - long(good.size()));
  EXPECT_GT(psnr(compose(frame2), screen_image(5)), 35.0);
}

TEST_F(UdpReader, ShowPartialDecidesWhetherAnIncompleteFrameIsShown) {
  for (const bool show_partial : {false, true}) {
    SCOPED_TRACE(show_partial ? "show partial" : "complete frames only");
    log().clear();
    udp_session s;
    jrt_udp_probe p;
    ASSERT_TRUE(s.next_probe(&p));
    s.confirm();
    auto first = frame_tiles(1, screen_image(7), show_partial);
    ASSERT_GE(first.size(), 3u);
    first.erase(first.begin() + 1);  // lost on the way
    for (const auto& t : first) s.send_udp(t);
    ASSERT_TRUE(log().wait_for([&] { return log().pending.size() + log().swaps.size() >= 1 &&
                                            (log().swaps.size() == 1 ||
                                             log().pending.size() == first.size()); }));
    // The acknowledgement reports what is missing of the frame.
    s.send_tcp(script().msg(header(JRT_ACK, kWindow, 1),
                            std::vector<uint8_t>(JRT_ACK_PAYLOAD_SIZE, 0)));
    ASSERT_TRUE(s.received(jrt_encoded(RemoteseatInfo{}).size() + 4 + ack_msg::wire_size));
    ack_msg ack;
    ASSERT_TRUE(jrt_decode(std::span<const uint8_t>(s.replies).last(ack_msg::wire_size), ack));
    const wndw* w = s.rx->find_window(kWindow, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_GT(ack.mcus_remaining, 0);
    EXPECT_LT(ack.percent, 100);
    EXPECT_EQ(ack.mcus_remaining, w->mcus_remaining.load());
    EXPECT_EQ(ack.percent, w->percent.load());

    for (const auto& t : frame_tiles(2, screen_image(8), false)) s.send_udp(t);
    ASSERT_TRUE(s.wait_swaps(show_partial ? 2 : 1));
    std::lock_guard<std::mutex> hold(log().lock);
    ASSERT_EQ(log().swaps.size(), show_partial ? 2u : 1u);
    if (show_partial) {
      EXPECT_EQ(log().swaps[0].frame, 1);
      EXPECT_EQ(log().swaps[0].patches.size(), first.size());
      EXPECT_EQ(log().swaps[0].partial, 1) << "the backend learns that the frame lacked tiles";
    }
    EXPECT_EQ(log().swaps.back().frame, 2);
    EXPECT_EQ(log().swaps.back().partial, 0);
  }
}

// What each road carried, as the engine counts it for the process: the bytes read from each
// socket, the tiles and stripes painted, and main-stream stripes that came by TCP for a frame
// that UDP already carried.
TEST_F(UdpReader, TrafficIsCountedPerRoad) {
  udp_session s;
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  const receiver_traffic_snapshot before = receiver_traffic_now();
  const script confirm = script().msg(header(JRT_RELIABLE_ACK, 0));
  s.send_tcp(confirm);
  const auto tiles = frame_tiles(5, screen_image(12), false);
  int64_t udp_bytes = 0;
  for (const auto& t : tiles) {
    s.send_udp(t);
    udp_bytes += int64_t(t.size());
  }
  ASSERT_TRUE(s.wait_swaps(1));
  // By TCP: a main-stream stripe of the frame before (it may come by TCP), one of the frame UDP
  // carried, and a TCP copy on stream 1 of the next frame with its end.
  script tcp;
  for (const auto& [type, frame] : {std::pair{JRT_PIXELS, 4}, {JRT_PIXELS, 5}, {JRT_TU_PIXELS, 6}}) {
    jrt_msg_hdr h = header(type, kWindow, frame);
    h.w = 8;
    h.h = 2;
    tcp.msg(h, receiver_test::stripe_pixels(8, 2, uint32_t(frame)));
  }
  jrt_msg_hdr end = header(JRT_TU_FRAME_END, kWindow, 6);
  end.count = 1;
  tcp.msg(end);
  s.send_tcp(tcp);
  ASSERT_TRUE(s.wait_swaps(2));
  const receiver_traffic_snapshot after = receiver_traffic_now();
  EXPECT_EQ(after.udp_bytes - before.udp_bytes, udp_bytes);
  EXPECT_EQ(after.udp_tiles_painted - before.udp_tiles_painted, int64_t(tiles.size()));
  EXPECT_EQ(after.tcp_bytes - before.tcp_bytes, int64_t(confirm.bytes.size() + tcp.bytes.size()));
  EXPECT_EQ(after.tcp_stripes_painted - before.tcp_stripes_painted, 3);
  EXPECT_EQ(after.tcp_main_pixels_after_udp - before.tcp_main_pixels_after_udp, 1);
}

TEST_F(UdpReader, TilesOfAnOlderFrameAreNeverDrawn) {
  udp_session s;
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  s.confirm();
  const auto old_frame = frame_tiles(1, screen_image(9), true);
  for (const auto& t : frame_tiles(2, screen_image(10), false)) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(1));
  for (const auto& t : old_frame) s.send_udp(t);  // late, with show-partial on its last tile
  const auto third = frame_tiles(3, screen_image(11), false);
  for (const auto& t : third) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(2));
  std::lock_guard<std::mutex> hold(log().lock);
  ASSERT_EQ(log().swaps.size(), 2u);
  EXPECT_EQ(log().swaps[1].frame, 3);
  EXPECT_EQ(log().swaps[1].patches.size(), third.size()) << "no tile of frame 1 was painted";
}

// Express packets carry no proof of their sender: one forged from the sender's own address with a
// frame number far ahead once froze the window for the session, UDP and TCP alike.
TEST_F(UdpReader, AForgedFrameNumberFreezesNeitherRoad) {
  udp_session s;
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  s.confirm();
  for (const auto& t : frame_tiles(1, screen_image(12), false)) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(1));
  const int64_t refused = receiver_refusals().udp_frames_ahead.load();
  std::vector<uint8_t> forged = frame_tiles(2, screen_image(13), false).front();
  jrt_tile_hdr h;
  ASSERT_TRUE(jrt_decode(std::span<const uint8_t>(forged), h));
  h.frame = 2147483600;
  jrt_encode(h, std::span<uint8_t, jrt_tile_hdr::wire_size>(forged.data(), jrt_tile_hdr::wire_size));
  s.send_udp(forged);
  for (const auto& t : frame_tiles(2, screen_image(14), false)) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(2)) << "the honest frame after the forged datagram is shown";
  EXPECT_EQ(receiver_refusals().udp_frames_ahead.load(), refused + 1);

  // The TCP road goes on too.
  jrt_msg_hdr stripe = header(JRT_PIXELS, kWindow, 3);
  stripe.w = kW;
  stripe.h = kH;
  jrt_msg_hdr end = header(JRT_FRAME_END, kWindow, 3);
  end.count = 1;
  end.w = kW;
  end.h = kH;
  s.send_tcp(script().msg(stripe, receiver_test::stripe_pixels(kW, kH, 3)).msg(end));
  ASSERT_TRUE(s.wait_swaps(3));
  for (const auto& t : frame_tiles(4, screen_image(15), false)) s.send_udp(t);
  ASSERT_TRUE(s.wait_swaps(4));
  std::lock_guard<std::mutex> hold(log().lock);
  EXPECT_EQ(log().swaps[1].frame, 2);
  EXPECT_EQ(log().swaps[2].frame, 3);
  EXPECT_EQ(log().swaps[3].frame, 4);
}

TEST_F(UdpReader, TheReaderEndsWithItsSession) {
  // A sanitizer's runtime may start a thread of its own with the process's first thread: let it.
  std::thread([] {}).join();
  const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  {
    udp_session s;
    jrt_udp_probe p;
    ASSERT_TRUE(s.next_probe(&p));
    ASSERT_TRUE(s.rx->udp().running);
    EXPECT_TRUE(s.rx->udp().probing);
    // Ended while it waits between probes (never confirmed): the session ends at once.
    s.end();
    EXPECT_TRUE(s.done.load());
    EXPECT_FALSE(s.rx->udp().running);
    EXPECT_EQ(receiver_single_painter_refs(), 0);
  }
  // A joined thread may linger in the listing for a moment after it ended.
  EXPECT_TRUE(
      zyk::test::eventually([&] { return entries("/proc/self/task") == threads; }, kWaitMs));
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

TEST_F(UdpReader, PortZeroProbesTheFallbackPort) {
  const int fallback = bound_udp("127.0.0.1", JRT_UDP_FALLBACK_PORT);
  ASSERT_GE(fallback, 0);
  udp_session s(0, fallback);
  jrt_udp_probe p;
  ASSERT_TRUE(s.next_probe(&p));
  EXPECT_EQ(p.probe_word_a, kWordA);
}

}  // namespace
