// A TCP viewer's frames per second alone, and beside a UDP viewer of the same sender that loses
// 10 % of its datagrams (so its acknowledgements slow its pacing), in one run. Target: beside the
// lossy viewer at least 0.8x alone: one viewer's pacing delays no other viewer.
//
// The sender runs in this process with the real codecs (patch codec for TCP, tile codec for UDP)
// on 1920x1080 gears frames in 4 stripes, UDP active. The capture sends a frame once the TCP
// viewer has the previous one, so its rate is the TCP viewer's. The UDP viewer (a thread) drops
// each datagram with probability 0.1 and answers each acknowledgement request with the share of
// the frame's MCUs that arrived, as a viewer does. Printed, never asserted.
//
// Usage: sender_pacing_bench [seconds per phase, default 4]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "bench/bench_capture.h"
#include "bench/bench_report.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "patch/tests/test_frames.h"
#include "patch/zyk_patch.h"
#include "tests/support/test_receiver.h"
#include "tiles/library/tile_header.h"
#include "tiles/zyk_tiles.h"

namespace {

constexpr int kW = 1920, kH = 1080, kStripes = 4;
constexpr uint32_t kWindow = 0x1234;
constexpr double kLoss = 0.10;
constexpr int kMcusPerFrame = (kW / 16) * (kH / 16);
constexpr int kRuns = 2;

using Clock = std::chrono::steady_clock;

settings_snapshot udp_snapshot() {
  settings_snapshot s;
  s.udp_active = 1;
  s.udp_quality = 80;
  s.image_quality = 80;
  s.udp_show_partial = 1;
  return s;
}

const std::vector<uint8_t>& frame() {
  static const std::vector<uint8_t> gears = test_frames::gears_frame(kW, kH);
  return gears;
}

void capture_frame(frame_sender& sender) {
  const settings_snapshot snapshot = udp_snapshot();
  sender.admit_receivers();
  sender.announce_geometry(kWindow, kW, kH);
  const int rows = kH / kStripes;
  const size_t bytes = size_t(kW) * rows * 4;
  for (int s = 0; s < kStripes; ++s) {
    captured_stripe st = bench_stripe(kWindow, kW, kH, kStripes, s, snapshot);
    st.pixels = malloc(bytes);  // as a read-back hands each stripe over, the sender frees it
    memcpy(st.pixels, frame().data() + size_t(s) * bytes, bytes);
    st.free_pixels = free;
    st.params.quality = snapshot.udp_quality;
    st.params.sampling = JRT_SAMPLING_420;
    sender.fan_out_stripe(st);
  }
  sender.send_frame_end(kWindow, client_rect{0, 0, kW, kH}, snapshot);
}

// The lossy UDP viewer: joins, proves its UDP address, then reads both sockets on one thread.
class lossy_udp_viewer {
 public:
  explicit lossy_udp_viewer(int tcp) : m_tcp(tcp) {
    m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 8 << 20;
    setsockopt(m_udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    m_thread = std::thread([this] { run(); });
  }
  ~lossy_udp_viewer() {
    m_stop.store(true);
    m_thread.join();
    m_tcp.close();
    close(m_udp);
  }
  bool ready() const { return m_ready.load(); }
  int64_t acks() const { return m_acks.load(); }

 private:
  void run() {
    jrt_cfg_hdr cfg;
    if (!m_tcp.join(JRT_RECEIVER_FLAGS, &cfg)) return;
    jrt_udp_probe probe;
    probe.probe_word_a = cfg.probe_word_a;
    probe.probe_word_b = cfg.probe_word_b;
    const auto bytes = jrt_encoded(probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(cfg.udp_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(m_udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    m_ready.store(true);
    while (!m_stop.load()) {
      pollfd p[2] = {{m_tcp.fd(), POLLIN, 0}, {m_udp, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      drain_udp();
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        jrt_test::test_receiver::message m;
        if (!m_tcp.read_message(m)) return;
        if (m.header.type != JRT_ACK) continue;
        drain_udp();  // the frame's datagrams left before its request
        const int got = m_mcus[m.header.frame];
        m_mcus.erase(m_mcus.begin(), m_mcus.upper_bound(m.header.frame));
        const int percent = std::min(100, 100 * got / kMcusPerFrame);
        if (!m_tcp.send_ack(m.header.frame, uint8_t(percent))) return;
        m_acks.fetch_add(1);
      }
    }
  }
  void drain_udp() {
    uint8_t d[2048];
    for (;;) {
      const ssize_t n = recv(m_udp, d, sizeof d, MSG_DONTWAIT);
      if (n <= 0) return;
      if (m_loss(m_random)) continue;  // lost on the way
      zyk::tiles::TileHeader t;
      if (zyk::tiles::DecodeTileHeader(std::span<const uint8_t>(d, size_t(n)), t)) {
        m_mcus[std::abs(t.frame)] += t.mcus;
      }
    }
  }

  jrt_test::test_receiver m_tcp;
  int m_udp = -1;
  std::mt19937 m_random{1};
  std::bernoulli_distribution m_loss{kLoss};
  std::map<int32_t, int> m_mcus;  // by frame
  std::atomic<bool> m_stop{false}, m_ready{false};
  std::atomic<int64_t> m_acks{0};
  std::thread m_thread;
};

struct phase_figures {
  double tcp_fps = 0;
  double udp_acks_per_s = 0;
  int32_t udp_pacing_ms = 0;
  int64_t udp_sent = 0, udp_refused = 0;
};

phase_figures run_phase(bool with_udp, double seconds) {
  live_settings live;
  sender_options options;
  options.admission_pause_ms = 0;
  options.compress = CompressPatch;
  options.compress_tiles = CompressTilesPatch;
  options.enable_tu = false;  // the TCP viewer has no UDP: its frames go on stream 0
  options.client_rect_of = [](uint32_t) { return client_rect{0, 0, kW, kH}; };
  frame_sender sender(options, live);

  std::vector<int> sender_ends;
  std::vector<std::thread> bridges;
  auto pair = [&] {
    const jrt_test::socket_pair p = jrt_test::loopback_pair();
    sender_ends.push_back(p.sender);
    bridges.emplace_back([&sender, fd = p.sender] { sender.bridge(fd); });
    return p.receiver;
  };
  jrt_test::auto_receiver tcp(pair());
  std::unique_ptr<lossy_udp_viewer> udp;
  if (with_udp) udp = std::make_unique<lossy_udp_viewer>(pair());
  const size_t viewers = with_udp ? 2 : 1;
  std::shared_ptr<receiver_link> udp_link;
  for (;;) {
    sender.admit_receivers();
    const auto table = sender.active_receivers();
    if (table->size() == viewers) {
      if (!with_udp) break;
      for (const auto& link : *table) {
        if (link->udp_enabled.load()) udp_link = link;  // the other one never sends a probe
      }
      if (udp_link) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A frame at a time as the TCP viewer takes them; the first second lets the UDP viewer's
  // acknowledgements move its pacing.
  int64_t frames = 0;
  auto frame_through = [&] {
    capture_frame(sender);
    ++frames;
    tcp.wait_for([&](const auto& s) { return s.count(JRT_FRAME_END) >= frames; }, 10000);
  };
  for (const auto warm = Clock::now() + std::chrono::seconds(1); Clock::now() < warm;) {
    frame_through();
  }
  const int64_t frames0 = frames, acks0 = udp ? udp->acks() : 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) frame_through();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  phase_figures f;
  f.tcp_fps = double(frames - frames0) / elapsed;
  if (udp) {
    f.udp_acks_per_s = double(udp->acks() - acks0) / elapsed;
    f.udp_pacing_ms = udp_link->pacing_ms.load();
    f.udp_sent = udp_link->udp_sent.load();
    f.udp_refused = udp_link->udp_refused.load();
  }
  udp_link.reset();
  for (int fd : sender_ends) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : bridges) t.join();
  for (int fd : sender_ends) close(fd);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 4.0;
  // The sender's diagnostics would bury the figures.
  if (!freopen("/dev/null", "w", stderr)) return 1;
  // Alternated, the fastest of each kept: a busy machine only ever slows a phase down.
  phase_figures alone, beside;
  for (int run = 0; run < kRuns; ++run) {
    const phase_figures a = run_phase(false, seconds);
    const phase_figures b = run_phase(true, seconds);
    if (a.tcp_fps > alone.tcp_fps) alone = a;
    if (b.tcp_fps > beside.tcp_fps) beside = b;
  }
  bench_report::line(
      "TCP viewer of a %dx%d gears sender (UDP active, patch codec for TCP), %.0f s per phase, "
      "fastest of %d alternated runs each",
      kW, kH, seconds, kRuns);
  bench_report::figure("TCP viewer alone", alone.tcp_fps, "frames/s");
  char beside_name[64];
  std::snprintf(beside_name, sizeof beside_name, "TCP viewer beside a UDP viewer at %.0f%% loss",
                kLoss * 100);
  bench_report::versus(beside_name, beside.tcp_fps, "alone", alone.tcp_fps, "frames/s");
  bench_report::line("target >= 0.8x alone: %s",
                     beside.tcp_fps >= 0.8 * alone.tcp_fps ? "met" : "NOT met");
  bench_report::line(
      "the UDP viewer: %.1f frames acknowledged/s, pacing %d ms at the end, %lld datagrams sent, "
      "%lld refused by the kernel",
      beside.udp_acks_per_s, int(beside.udp_pacing_ms), static_cast<long long>(beside.udp_sent),
      static_cast<long long>(beside.udp_refused));
  return 0;
}
