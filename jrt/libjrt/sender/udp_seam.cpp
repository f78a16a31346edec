#include "jrt/libjrt/sender/udp_seam.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

#include "common/log.h"
#include "jrt/libjrt/sender/udp_pacing.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/random.h"
#include "tiles/library/tile_queue.h"

static const zyk::log vlog("jrt.sender.udp_seam");

namespace net = zyk::platform::net;

void draw_proof_words(receiver_link& link) {
  uint32_t words[2] = {0, 0};
  while (words[0] == 0 && words[1] == 0) {
    if (!zyk::platform::random_bytes(words, sizeof words)) {
      // No CSPRNG: leave UDP unusable for this link rather than predictable.
      words[0] = words[1] = 0;
      break;
    }
  }
  link.proof_word_a = words[0];
  link.proof_word_b = words[1];
}

int bind_udp_port(receiver_link& link, int start_port) {
  const int fd = net::udp_socket();
  if (fd < 0) return 0;
  sockaddr_in local{};
  const bool have_local = net::local_address(link.tcp_socket, &local);
  for (int port = start_port == 0 ? 6666 : start_port; port <= 65535; ++port) {
    if (net::bind_port(fd, port, have_local ? &local.sin_addr : nullptr) == 0) {
      link.udp_socket = fd;
      return port;
    }
    if (errno != EADDRINUSE) break;
  }
  net::close_socket(fd);
  return 0;
}

// ---- Probe listener ------------------------------------------------------------------------------

namespace {

// A probe fits well within one Ethernet frame; anything longer is cut and refused anyway.
constexpr size_t kDatagramBytes = 1500;
// Datagrams reported line by line; after them a stream of junk is only summed up now and then,
// so a flood costs no more than a few lines.
constexpr int64_t kReportedDatagrams = 16;
constexpr int64_t kSummaryEvery = 4096;
// Datagrams looked at per second at most: a flood takes a bounded share of one core.
constexpr int64_t kDatagramsPerSecond = 4000;
constexpr int kReceiveErrorPauseMs = 1000;

// Waits ms milliseconds, or less when the socket is shut down. False when it was (or failed).
bool pause_unless_closed(const receiver_link& link, int fd, int64_t deadline_ns) {
  if (link.udp_closing.load(std::memory_order_acquire)) return false;
  // No events asked for: only the hang-up of a shut-down socket ends the wait early.
  return net::wait_ready(fd, 0, deadline_ns) == 0 && !link.udp_closing.load();
}

void queue_reliable_ack(receiver_link& link) {
  auto m = std::make_unique<sb>();
  m->header.type = JRT_RELIABLE_ACK;
  m->header.length = 0;
  m->header.sender_id = 0;
  m->stream = JRT_STREAM_MAIN;
  link.enqueue_main(std::move(m));
}

// The listener's body; returns 0 after the first valid probe, 1 when the socket was closed.
int probe_listener(receiver_link& link) {
  const int fd = link.udp_socket;
  sockaddr_in tcp_peer{};
  // Without the peer's address no datagram can prove to be the receiver's: none enables UDP.
  net::peer_address(link.tcp_socket, &tcp_peer);
  vlog.trace("udp sock is %d %x\n", fd, unsigned(fd));
  uint8_t buffer[kDatagramBytes];
  int64_t ignored = 0;
  int64_t window_start = zyk::platform::monotonic_ticks();
  int64_t in_window = 0;
  for (;;) {
    const bool verbose = ignored < kReportedDatagrams;
    if (verbose) vlog.trace("udp receiving msg...\n");
    sockaddr_in from{};
    const ssize_t n = net::recv_from(fd, buffer, sizeof buffer, &from);
    if (link.udp_closing.load(std::memory_order_acquire)) return 1;
    if (n < 0) {
      if (verbose) vlog.always("error on udp receive %d %x\n", errno, unsigned(errno));
      ++ignored;
      if (!pause_unless_closed(link, fd, net::deadline_after_ms(kReceiveErrorPauseMs))) return 1;
      continue;
    }
    const udp_probe_check_result r = udp_probe_check(
        std::span<const uint8_t>(buffer, size_t(n)), link.proof_word_a, link.proof_word_b, from,
        tcp_peer);
    if (verbose || r.verdict == udp_probe_verdict::valid) {
      vlog.always("udp received %d bytes\n", int(n));
      vlog.always("%s", udp_probe_report(r).c_str());
    }
    if (r.verdict == udp_probe_verdict::valid) {
      link.udp_address = from;
      link.udp_enabled.store(true, std::memory_order_release);
      link.probe_datagrams.fetch_add(1);
      break;
    }
    ++ignored;
    if (ignored >= kReportedDatagrams && (ignored - kReportedDatagrams) % kSummaryEvery == 0) {
      vlog.every_second().always("HBQ: %lld datagrams on UDP socket %d were not a valid probe\n",
                                 static_cast<long long>(ignored), fd);
    }
    link.probe_datagrams.fetch_add(1);
    if (++in_window >= kDatagramsPerSecond) {
      const int64_t window_end = window_start + zyk::platform::kTicksPerSecond;
      if (zyk::platform::monotonic_ticks() < window_end &&
          !pause_unless_closed(link, fd, window_end)) {
        return 1;
      }
      window_start = zyk::platform::monotonic_ticks();
      in_window = 0;
    }
  }
  queue_reliable_ack(link);
  return 0;
}

}  // namespace

void start_probe_listener(const std::shared_ptr<receiver_link>& link) {
  if (link->udp_socket < 0) return;  // no port: the receiver is told 0 and sends no probe
  auto held = link;
  if (!link->probe_thread.start([held] { return probe_listener(*held); })) {
    vlog.always("HBQ: no thread for the UDP probe listener; this receiver stays on TCP\n");
  }
}

bool check_network(int tcp_socket) {
  const long rtt_us = net::smoothed_rtt_us(tcp_socket);
  long rtt_ms = -1;
  if (rtt_us >= 0) {
    rtt_ms = rtt_us / 1000;
  } else {
    vlog.every_second().always("check_network error: %ld\n", long(errno));
  }
  vlog.trace("RTT: %ld\n", rtt_ms);
  return udp_rtt_selects(rtt_ms);
}

// ---- Tiles ---------------------------------------------------------------------------------------

namespace {

// The list the calling thread's encoder fills; the codec's callback carries no context.
thread_local tile_list* t_tiles = nullptr;

}  // namespace

void udp_send_tile(unsigned char* tile, int32_t length) {
  if (t_tiles != nullptr && tile != nullptr && length > 0) t_tiles->add(tile, size_t(length));
}

const tile_list& stripe_tiles(const sb& m, pixel_carrier& carrier, CompressTilesPatch_fn compress) {
  std::lock_guard<Mutex> hold(carrier.lock);
  if (carrier.tiles_made) return carrier.tiles;
  carrier.tiles_made = true;
  if (!compress || m.header.w <= 0 || m.header.h <= 0) return carrier.tiles;
  zyk::tiles::TileQueue queue;
  queue.tmpl = carrier.tile_template;
  int word = 0;
  tile_list* outer = t_tiles;
  t_tiles = &carrier.tiles;
  const int ok = compress(carrier.pixels(), int(JRT_BPP), m.header.w, m.header.h, &queue, nullptr,
                          &word, &m.params, udp_send_tile);
  t_tiles = outer;
  if (!ok) {
    // Tiles made before the failure would paint part of the stripe: none of it goes.
    carrier.tiles.clear();
    // A failing encoder may fail on every stripe.
    vlog.every_second().always("HBQ: Compression encoder returns error\n");
    vlog.every_second().warn(__LINE__, "CompressTilesPatch failure");
  }
  return carrier.tiles;
}

bool send_datagram(receiver_link& link, const uint8_t* data, size_t length, udp_send_fn send) {
  if (link.udp_socket < 0) return false;
  const ssize_t n = send ? send(link.udp_socket, data, length, link.udp_address, MSG_DONTWAIT)
                         : net::send_to(link.udp_socket, data, length, link.udp_address,
                                        MSG_DONTWAIT);
  if (n == ssize_t(length)) {
    link.udp_sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const int64_t refused = link.udp_refused.fetch_add(1, std::memory_order_relaxed) + 1;
  // Tiles lost before they left, which no acknowledgement tells: said once a second at most.
  vlog.every_second().always(
      "HBQ: the kernel refused %lld datagrams to the viewer on UDP socket %d (%lld sent)\n",
      static_cast<long long>(refused), link.udp_socket,
      static_cast<long long>(link.udp_sent.load(std::memory_order_relaxed)));
  return false;
}

void close_udp(receiver_link& link) {
  if (link.udp_socket < 0) return;
  link.udp_closing.store(true, std::memory_order_release);
  net::shutdown_socket(link.udp_socket);
  link.probe_thread.join();
  net::close_socket(link.udp_socket);
  link.udp_socket = -1;
}
