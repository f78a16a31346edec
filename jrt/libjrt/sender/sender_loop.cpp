#include "jrt/libjrt/sender/sender_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "jrt/libjrt/sender/udp_pacing.h"
#include "jrt/libjrt/sender/udp_seam.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace net = zyk::platform::net;

namespace {

// How often a quiet acknowledgement reader looks whether its receiver has stalled.
constexpr int64_t kStallCheckMs = 1000;

}  // namespace

// ---- Sender loop ---------------------------------------------------------------------------------

sender_loop::sender_loop(frame_sender& sender, std::shared_ptr<receiver_link> link)
    : m_sender(sender), m_link(std::move(link)) {}

void sender_loop::run() {
  receiver_link& link = *m_link;
  m_timer.start();
  zyk_inform(stderr, "sender fd %d \n", link.tcp_socket);
  handshake();
  zyk_inform(stderr, "sender thread %d\n", zyk::platform::current_thread_id());

  zyk::platform::Thread reader;
  if (!link.failed()) {
    auto held = m_link;
    const link_limits limits = m_sender.m_options.limits;
    reader.start([held, limits] {
      ack_reader(*held, limits);
      return 0;
    });
  }

  for (;;) {
    sb_ptr m = link.try_next_message();
    if (!m) {
      flush();  // the queues ran dry: what is ready leaves now
      m = link.next_message();
      if (!m) break;
    }
    settle_udp_mode();
    if (m->header.type == JRT_STRIPE) prepare_stripe(*m);
    if (m->stream == JRT_STREAM_MAIN) {
      if (m->header.type == JRT_ACK) {
        link.ack_sent();
      } else {
        if (link.ack_window_full()) flush();  // the receiver must see the requests it answers
        link.wait_ack_window();
      }
    }
    const bool frame_end = m->is_frame_end();
    if (m->stream == JRT_STREAM_TU) {
      m->header.type = frame_end ? JRT_TU_FRAME_END : JRT_TU_PIXELS;
    } else if (m->stream == JRT_STREAM_UPDATE) {
      m->header.type = frame_end ? JRT_UPDATE_FRAME_END : JRT_UPDATE_PIXELS;
    } else if (frame_end && m->has_snapshot && m->snapshot.interact_mode == 0 &&
               m->snapshot.pacing_ms > 0) {
      flush();
      m_timer.wait(m->snapshot.pacing_ms);
    }
    if (goes_on_tcp(*m)) queue_send(std::move(m));
    // Otherwise m goes here: its carrier share or payload is released on this one path.
  }
  m_ready.clear();

  // Retired: release everything still queued and everyone waiting, then wake and end the reader.
  // The TCP socket stays open: the rendezvous library closes it after bridge_sender returns.
  link.retire();
  net::shutdown_socket(link.tcp_socket);
  close_udp(link);
  reader.join();
}

bool sender_loop::handshake() {
  receiver_link& link = *m_link;
  if (link.failed()) return false;
  const int64_t deadline = net::deadline_after_ms(m_sender.m_options.limits.setup_ms);
  const auto word = jrt_encoded(tcp_handshake{});
  if (!net::send_all_until(link.tcp_socket, word.data(), word.size(), deadline)) {
    link.mark_failed();
    fprintf(stderr, "HBQ: sender (%d:%d): error writing handshake\n", 0,
            zyk::platform::current_thread_id());
    return false;
  }
  uint8_t echo[tcp_handshake::wire_size];
  if (!net::recv_exact_until(link.tcp_socket, echo, sizeof echo, deadline)) {
    link.mark_failed();
    fprintf(stderr, "HBQ: sender (%d:%d): error reading handshake fd %d\n", 0,
            zyk::platform::current_thread_id(), link.tcp_socket);
    return false;
  }
  return true;  // the echo is not compared with the word sent
}

// A UDP request of the live settings becomes udp_active here. The round-trip time is read
// outside the lock (it is the kernel's figure for this connection, no measurement of ours).
void sender_loop::settle_udp_mode() {
  live_settings& live = m_sender.m_live_settings;
  bool automatic = false;
  {
    std::lock_guard<Mutex> hold(live.lock);
    automatic = live.udp_mode == UDP_MODE_AUTO;
  }
  const bool suits = automatic && check_network(m_link->tcp_socket);
  std::lock_guard<Mutex> hold(live.lock);
  if (automatic && live.udp_mode == UDP_MODE_AUTO) {
    live.udp_active = suits ? 1 : 0;
    live.udp_mode = UDP_MODE_OFF;
  } else if (live.udp_mode == UDP_MODE_ON) {
    live.udp_active = 1;
    live.udp_mode = UDP_MODE_OFF;
  }
  m_link->show_partial.store(live.udp_show_partial);
}

// Per link and window, a frame goes by UDP or by TCP as its first stripe found the link: all of
// its stream-0 messages follow that choice. While UDP is active, a link whose UDP is not enabled
// (yet) gets its frames on stream 1 when the TCP copy is on, else stream 0 over TCP.
bool sender_loop::frame_goes_by_udp(const sb& m) {
  const bool now = m.has_snapshot && m.snapshot.udp_active &&
                   (m_link->udp_enabled.load() || m_sender.m_options.enable_tu);
  const int entry = m.entry();
  if (entry < 0) return now;
  if (size_t(entry) >= m_udp_choice.size()) m_udp_choice.resize(size_t(entry) + 1);
  udp_choice& choice = m_udp_choice[size_t(entry)];
  if (m.header.type == JRT_STRIPE && choice.frame != m.header.frame) {
    choice = udp_choice{m.header.frame, now};
    m_link->tcp_frame.store(entry, now ? 0 : m.header.frame);
  }
  return choice.frame == m.header.frame ? choice.udp : now;
}

void sender_loop::prepare_stripe(sb& m) {
  if (m.stream == JRT_STREAM_MAIN) m.header.count = JRT_PIXELS_COUNT_MAIN;
  const bool by_udp = m.stream == JRT_STREAM_MAIN && frame_goes_by_udp(m);
  pixel_carrier& carrier = *m.carrier;
  if (m_link->failed()) return;  // stays a JRT_STRIPE and is not sent
  if (by_udp) {
    std::lock_guard<Mutex> hold(carrier.lock);
    if (!carrier.tiles_sent) {
      const auto links = m_sender.active_receivers();
      send_stripe_tiles(m, carrier, tile_route{links.get(), &m_timer, m_sender.m_options.compress_tiles,
                                               m.entry(), m.header.frame});
    }
    m.header.type = JRT_TILES;
    m.header.length = 0;
    m.payload = nullptr;
    return;
  }
  // The first loop to need a stream's output makes it; every other loop sends that same output.
  const pixel_carrier::output& out = carrier.output_of(m.stream, m_sender.m_options.compress);
  m.payload = out.data;
  m.header.length = out.length;
  m.header.codec_param = out.codec_param;
  m.header.type = JRT_PIXELS_COMPRESSED;
}

bool sender_loop::goes_on_tcp(const sb& m) {
  if (m.header.type == JRT_TILES || m.header.type == JRT_STRIPE || m_link->failed()) return false;
  return !(m.header.type == JRT_FRAME_END && frame_goes_by_udp(m));
}

void sender_loop::queue_send(sb_ptr m) {
  // Bounds on what waits in the batch: a burst of stripes still leaves in steps.
  constexpr size_t kMaxReadyMessages = 64;
  constexpr size_t kMaxReadyBytes = size_t(4) << 20;
  m_ready_bytes += jrt_msg_hdr::wire_size + size_t(std::max(0, m->header.length));
  ready_message r{std::move(m), {}};
  r.header = jrt_encoded(r.m->header);
  m_ready.push_back(std::move(r));
  if (m_ready.size() >= kMaxReadyMessages || m_ready_bytes >= kMaxReadyBytes) flush();
}

void sender_loop::flush() {
  if (m_ready.empty()) return;
  std::vector<iovec> parts;
  parts.reserve(2 * m_ready.size());
  for (ready_message& r : m_ready) {
    parts.push_back(iovec{r.header.data(), r.header.size()});
    if (r.m->header.length > 0) {
      parts.push_back(iovec{const_cast<void*>(r.m->payload), size_t(r.m->header.length)});
    }
  }
  const size_t total = m_ready_bytes;
  const size_t sent = m_link->failed() ? total : send_data(parts.data(), parts.size(), total);
  if (sent < total) {
    // Name the message the write broke off in, and whether in its header or its payload.
    size_t at = 0;
    for (const ready_message& r : m_ready) {
      const size_t length = size_t(std::max(0, r.m->header.length));
      if (sent < at + r.header.size()) {
        zyk_warning(__FILE__, __LINE__, "send_data A failed\n");
        break;
      }
      if (sent < at + r.header.size() + length) {
        zyk_warning(__FILE__, __LINE__, "send_data B failed to write %d bytes\n",
                    r.m->header.length);
        break;
      }
      at += r.header.size() + length;
    }
    m_link->mark_failed();
  }
  m_ready.clear();
  m_ready_bytes = 0;
}

// Writes the parts in order, no single write above the largest single write. A receiver that
// takes nothing for the stall limit has stopped reading: the write gives up. Returns the bytes
// written: all of them unless the socket failed.
size_t sender_loop::send_data(const iovec* parts, size_t count, size_t total) {
  constexpr size_t kMaxParts = 1024;  // IOV_MAX on Linux
  const size_t max_write = size_t(std::max(1, m_sender.m_options.max_write));
  const int stall_ms = m_sender.m_options.limits.stall_ms;
  const int fd = m_link->tcp_socket;
  int64_t stall_deadline = net::deadline_after_ms(stall_ms);
  size_t sent = 0, first = 0, offset = 0;  // parts[first] is written up to offset
  while (sent < total) {
    iovec window[kMaxParts];
    size_t n_parts = 0, budget = std::min(total - sent, max_write);
    for (size_t i = first; i < count && n_parts < kMaxParts && budget > 0; ++i) {
      const size_t skip = i == first ? offset : 0;
      const size_t len = std::min(parts[i].iov_len - skip, budget);
      window[n_parts++] = iovec{static_cast<uint8_t*>(parts[i].iov_base) + skip, len};
      budget -= len;
    }
    errno = 0;
    const ssize_t n = net::send_gathered(fd, window, n_parts, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (net::wait_ready(fd, POLLOUT, stall_deadline) > 0) continue;
        fprintf(stderr, "HBQ: receiver took nothing for %d ms, dropping it\n", stall_ms);
        return sent;
      }
      fprintf(stderr, "HBQ: error %d writing to receiver\n", errno);
      return sent;
    }
    sent += size_t(n);
    stall_deadline = net::deadline_after_ms(stall_ms);
    for (size_t left = size_t(n); left > 0;) {
      const size_t rest = parts[first].iov_len - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++first;
      offset = 0;
    }
  }
  return sent;
}

// ---- Acknowledgement reader ----------------------------------------------------------------------

namespace {

// Reads what the receiver sent, up to capacity bytes, for the acknowledgement reader, in one
// blocking read that gives up every kStallCheckMs (the socket's receive time-out): then it looks
// whether the receiver has left requests unanswered for the stall limit. Then, or when the link
// failed meanwhile, or at end of stream or error, it gives up.
enum class ack_read { ok, ended, stalled };
ack_read read_ack_chunk(receiver_link& link, uint8_t* buffer, size_t capacity, size_t* got,
                        const link_limits& limits) {
  const int64_t stall_ns = int64_t(limits.stall_ms) * (zyk::platform::kTicksPerSecond / 1000);
  for (;;) {
    const ssize_t r = net::recv_some(link.tcp_socket, buffer, capacity);
    if (r > 0) {
      *got = size_t(r);
      return ack_read::ok;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return ack_read::ended;
    if (link.failed()) return ack_read::ended;
    if (link.ack_stalled(zyk::platform::monotonic_ticks(), stall_ns)) return ack_read::stalled;
  }
}

}  // namespace

void ack_reader(receiver_link& link, const link_limits& limits) {
  // Room for several records per read: a receiver that answers a burst costs one call.
  constexpr size_t kChunkBytes = 8 * ack_msg::wire_size;
  std::vector<uint8_t> chunk(kChunkBytes);
  ack_scanner scanner;
  udp_pacing_state pacing;
  std::vector<ack_scan_event> events;
  const int check_ms = int(std::min<int64_t>(kStallCheckMs, std::max(1, limits.stall_ms)));
  ack_read result =
      net::set_receive_timeout(link.tcp_socket, check_ms) == 0 ? ack_read::ok : ack_read::ended;
  size_t got = 0;
  while (result == ack_read::ok) {
    result = read_ack_chunk(link, chunk.data(), chunk.size(), &got, limits);
    if (result != ack_read::ok) break;
    events.clear();
    scanner.feed(std::span<const uint8_t>(chunk.data(), got), events);
    for (const ack_scan_event& e : events) {
      if (e.kind == ack_scan_event::ack) {
        const udp_pacing_result r =
            udp_pacing_evaluate(pacing, e.record.percent, link.show_partial.load() != 0);
        link.pacing_ms.store(int32_t(r.pacing_ms));
        const std::string line = udp_pacing_message(r);
        if (!line.empty()) fputs(line.c_str(), stderr);
      }
      // A skipped run of 1500 bytes stands for a lost record: its request is released too.
      link.ack_received();
    }
  }
  if (result == ack_read::stalled) {
    fprintf(stderr, "HBQ: receiver answered no acknowledgement for %d ms, dropping it\n",
            limits.stall_ms);
  } else {
    fprintf(stderr, "ack read error\n");
  }
  link.mark_failed();
  // Wakes the loop if it is blocked writing to the stalled receiver.
  net::shutdown_socket(link.tcp_socket);
}
