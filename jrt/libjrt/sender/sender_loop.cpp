#include "jrt/libjrt/sender/sender_loop.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "common/log.h"
#include "jrt/libjrt/sender/udp_seam.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"

static const zyk::log vlog("jrt.sender.sender_loop");

namespace net = zyk::platform::net;

namespace {

// How often a loop with requests unanswered looks whether its receiver has stalled.
constexpr int64_t kStallCheckMs = 1000;
constexpr int64_t kNsPerMs = zyk::platform::kTicksPerSecond / 1000;

// Bounds on what waits in the batch: a burst of stripes still leaves in steps.
constexpr size_t kMaxReadyMessages = 64;
constexpr size_t kMaxReadyBytes = size_t(4) << 20;
// Datagrams one turn sends at most: unpaced tiles of a large stripe still leave the writer's other
// links their turns in between.
constexpr size_t kMaxTilesPerTurn = 64;

}  // namespace

// ---- Acknowledgements ----------------------------------------------------------------------------

void ack_intake::feed(receiver_link& link, std::span<const uint8_t> bytes) {
  m_events.clear();
  m_scanner.feed(bytes, m_events);
  for (const ack_scan_event& e : m_events) {
    if (e.kind == ack_scan_event::ack) {
      const udp_pacing_result r =
          udp_pacing_evaluate(m_pacing, e.record.percent, link.show_partial.load() != 0);
      link.pacing_ms.store(int32_t(r.pacing_ms));
      const std::string line = udp_pacing_message(r);
      if (!line.empty()) vlog.always("%s", line.c_str());
    }
    // A skipped run of 1500 bytes stands for a lost record: its request is released too.
    link.ack_received();
  }
}

// ---- Sender loop ---------------------------------------------------------------------------------

sender_loop::sender_loop(const sender_context& context, std::shared_ptr<receiver_link> link)
    : m_context(context),
      m_clock(context.options.clock ? context.options.clock : zyk::platform::monotonic_ticks),
      m_link(std::move(link)),
      m_stall_ns(int64_t(std::max(1, context.options.limits.stall_ms)) * kNsPerMs),
      // Room for several records per read: a receiver that answers a burst costs one call.
      m_ack_chunk(8 * ack_msg::wire_size) {
  // Both pacings count from the loop's start, as from a timer started with it.
  const int64_t now = now_ns();
  m_tile_gate = pacing_gate(now);
  m_hold.frame_gate = pacing_gate(now);
}

ack_stream_end ack_stream_end_of(ssize_t result, int error) {
  return result == 0 || (result < 0 && error == ECONNRESET) ? ack_stream_end::viewer_left
                                                             : ack_stream_end::read_error;
}

bool sender_loop::handshake() {
  receiver_link& link = *m_link;
  if (link.failed()) return false;
  const int64_t deadline = net::deadline_after_ms(m_context.options.limits.setup_ms);
  const auto word = jrt_encoded(tcp_handshake{});
  if (!net::send_all_until(link.tcp_socket, word.data(), word.size(), deadline)) {
    link.mark_failed();
    vlog.every_second().always("HBQ: sender (%d:%d): error writing handshake\n", 0,
                               zyk::platform::current_thread_id());
    return false;
  }
  uint8_t echo[tcp_handshake::wire_size];
  if (!net::recv_exact_until(link.tcp_socket, echo, sizeof echo, deadline)) {
    link.mark_failed();
    vlog.every_second().always("HBQ: sender (%d:%d): error reading handshake fd %d\n", 0,
                               zyk::platform::current_thread_id(), link.tcp_socket);
    return false;
  }
  return true;  // the echo is not compared with the word sent
}

// What the receiver sent so far, without waiting: its end or an error fails the link. A bounded
// number of reads a turn, so a peer that floods its socket holds up none of the writer's other
// links (what is left brings another turn).
void sender_loop::read_acks() {
  constexpr int kMaxReads = 16;
  receiver_link& link = *m_link;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    const ssize_t r = net::recv_some(link.tcp_socket, m_ack_chunk.data(), m_ack_chunk.size(),
                                     MSG_DONTWAIT);
    if (r > 0) {
      m_acks.feed(link, std::span<const uint8_t>(m_ack_chunk.data(), size_t(r)));
      if (size_t(r) < m_ack_chunk.size()) return;  // the socket is empty
      continue;
    }
    const int error = r < 0 ? errno : 0;
    if (r < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
    if (!link.failed()) {
      if (ack_stream_end_of(r, error) == ack_stream_end::viewer_left) {
        vlog.trace("viewer on fd %d left\n", link.tcp_socket);
      } else {
        vlog.every_second().always("ack read error\n");
      }
    }
    link.mark_failed();
    return;
  }
}

sender_loop::wants sender_loop::turn(bool readable) {
  receiver_link& link = *m_link;
  if (readable) read_acks();
  const int64_t now = now_ns();
  if (!link.failed() && link.ack_stalled(now, m_stall_ns)) {
    vlog.every_second().always("HBQ: receiver answered no acknowledgement for %d ms, dropping it\n",
                               m_context.options.limits.stall_ms);
    link.mark_failed();
  }
  if (link.failed()) return wants{false, 0, true};
  if (m_writing && !write_on()) return waiting(true);

  for (;;) {
    if (!m_held && !take_message()) {
      if (link.failed()) return wants{false, 0, true};
      if (!flush()) return waiting(true);  // the queues ran dry: what is ready leaves now
      if (link.park()) return waiting(false);
      continue;
    }
    const sender_step step = next_step(m_hold, facts_of(*m_held, now_ns()));
    if (step.ack_sent) link.ack_sent();
    m_held->header.type = step.type;
    switch (step.action) {
      case sender_action::send_tiles:
        if (!send_tiles()) return waiting(m_writing);
        m_hold.stage = held_stage::prepared;
        break;
      case sender_action::wait_for_ack:
      case sender_action::hold_frame_end:
        // What is ready leaves while the message waits.
        return waiting(!flush());
      case sender_action::send_tcp:
        queue_send(std::move(m_held));
        if (m_writing) return waiting(true);
        break;
      case sender_action::let_go:
        m_held.reset();  // its carrier share or payload is released on this one path
        break;
      case sender_action::finish:
        m_held.reset();
        return wants{false, 0, true};
    }
  }
}

bool sender_loop::take_message() {
  m_held = m_link->try_next_message();
  if (!m_held) return false;
  settle_udp_mode();
  const bool tiles = m_held->header.type == JRT_STRIPE && prepare_stripe(*m_held);
  m_hold.stage = tiles ? held_stage::tiles : held_stage::prepared;
  return true;
}

held_facts sender_loop::facts_of(const sb& m, int64_t now) {
  held_facts f;
  f.type = m.header.type;
  f.stream = m.stream;
  f.has_snapshot = m.has_snapshot;
  f.interact_mode = m.snapshot.interact_mode;
  f.pacing_ms = m.snapshot.pacing_ms;
  if (m_hold.stage == held_stage::prepared && m.stream == JRT_STREAM_MAIN &&
      m.header.type != JRT_ACK) {
    f.ack_window_full = m_link->ack_window_full();
  }
  f.link_failed = m_link->failed();
  f.frame_by_udp =
      m.stream == JRT_STREAM_MAIN && m.header.type == JRT_FRAME_END && frame_goes_by_udp(m);
  f.now_ns = now;
  return f;
}

// The next turn's cause besides the socket and the wake: the pacing's end, the write's stall
// limit, the acknowledgement stall check while requests are unanswered.
sender_loop::wants sender_loop::waiting(bool writable) {
  wants w;
  w.writable = writable;
  auto sooner = [&](int64_t t) {
    if (t != 0 && (w.deadline_ns == 0 || t < w.deadline_ns)) w.deadline_ns = t;
  };
  const int64_t now = now_ns();
  sooner(m_hold.pace_until_ns);
  sooner(m_tile_due_ns);
  if (writable) sooner(m_write_stall_ns);
  if (m_link->acks_outstanding() > 0) sooner(now + kStallCheckMs * kNsPerMs);
  return w;
}

void sender_loop::finish() {
  receiver_link& link = *m_link;
  link.mark_failed();
  m_tiles = nullptr;
  m_tile_wait_ends_ns = m_tile_due_ns = 0;
  m_held.reset();
  m_ready.clear();
  m_parts.clear();
  m_writing = false;
  // Release everything still queued and everyone waiting. The TCP socket stays open: the
  // rendezvous library closes it after bridge_sender returns.
  link.retire();
  net::shutdown_socket(link.tcp_socket);
  close_udp(link);
}

// A UDP request of the live settings becomes udp_active here, under one hold of the lock per
// message. An automatic request (rare) is settled by the round-trip time, read outside the lock
// (it is the kernel's figure for this connection, no measurement of ours), so it takes the lock a
// second time, and goes to the first loop that comes back with its figure.
void sender_loop::settle_udp_mode() {
  live_settings& live = m_context.live;
  {
    std::lock_guard<Mutex> hold(live.lock);
    if (live.udp_mode != UDP_MODE_AUTO) {
      if (live.udp_mode == UDP_MODE_ON) {
        live.udp_active = 1;
        live.udp_mode = UDP_MODE_OFF;
      }
      m_link->show_partial.store(live.udp_show_partial);
      return;
    }
  }
  const bool suits = check_network(m_link->tcp_socket);
  std::lock_guard<Mutex> hold(live.lock);
  if (live.udp_mode == UDP_MODE_AUTO) {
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
                   (m_link->udp_enabled.load() || m_context.options.enable_tu);
  const int entry = m.entry();
  if (entry < 0) return now;
  if (size_t(entry) >= m_udp_choice.size()) m_udp_choice.resize(size_t(entry) + 1);
  udp_choice& choice = m_udp_choice[size_t(entry)];
  if (m.header.type == JRT_STRIPE && choice.frame != m.header.frame) {
    choice = udp_choice{m.header.frame, now};
  }
  return choice.frame == m.header.frame ? choice.udp : now;
}

bool sender_loop::prepare_stripe(sb& m) {
  if (m.stream == JRT_STREAM_MAIN) m.header.count = JRT_PIXELS_COUNT_MAIN;
  const bool by_udp = m.stream == JRT_STREAM_MAIN && frame_goes_by_udp(m);
  pixel_carrier& carrier = *m.carrier;
  if (m_link->failed()) return false;  // stays a JRT_STRIPE and is not sent
  if (by_udp) {
    m.header.type = JRT_TILES;
    m.header.length = 0;
    m.payload = nullptr;
    // A link on the TCP copy (no probe yet) takes no tiles, and nothing is encoded for it; a
    // UDP link that comes to the stripe later still finds it to do.
    if (!m_link->udp_enabled.load(std::memory_order_acquire) || m_link->udp_socket < 0) {
      return false;
    }
    m_tiles = &stripe_tiles(m, carrier, m_context.options.compress_tiles);
    m_next_tile = 0;
    if (m_tiles->size() == 0) m_tiles = nullptr;  // nothing to send (or the encoder failed)
    return m_tiles != nullptr;
  }
  // The first loop to need a stream's output makes it; every other loop sends that same output.
  const pixel_carrier::output& out = carrier.output_of(m.stream, m_context.options.compress);
  if (out.failed) return false;  // stays a JRT_STRIPE and is not sent
  m.payload = out.data;
  m.header.length = out.length;
  m.header.codec_param = out.codec_param;
  m.header.type = JRT_PIXELS_COMPRESSED;
  return false;
}

// Each datagram follows the wait after the previous one (the receiver's pacing, capped), counted
// from when that wait ended, as the paced sends of one thread would go; between them the writer
// serves its other links. The stripe's first datagram also waits until the messages queued before
// it are written: a receiver never gets a window's pixels before that window's geometry.
bool sender_loop::send_tiles() {
  const int64_t waited_for = m_tile_wait_ends_ns;  // the wait this turn was called back for
  m_tile_wait_ends_ns = 0;
  m_tile_due_ns = 0;
  if (!flush()) return false;
  const int64_t pacing =
      std::clamp<int64_t>(m_link->pacing_ms.load(), 0, int64_t(UDP_PACING_MAX_MS));
  for (size_t sent = 0; m_tiles != nullptr && m_next_tile < m_tiles->size(); ++sent) {
    const int64_t now = now_ns();
    if (sent == kMaxTilesPerTurn) {
      m_tile_due_ns = now;  // the next pass of the writer goes on
      return false;
    }
    if (m_tile_wait) {
      const int64_t due = m_tile_gate.ends_at(now, pacing);
      if (now < due) {
        m_tile_due_ns = m_tile_wait_ends_ns = due;
        return false;
      }
      // A wait ends when it was due, however late the writer came back to it: what the writer
      // was busy with is not added to this receiver's pacing. One that needed no wait ends now.
      m_tile_gate.ended(sent == 0 && waited_for != 0 ? std::min(waited_for, now) : now);
      m_tile_wait = false;
    }
    if (m_link->failed()) break;
    send_datagram(*m_link, m_tiles->data(m_next_tile), m_tiles->length(m_next_tile),
                  m_context.options.udp_send);
    ++m_next_tile;
    m_tile_wait = true;
  }
  m_tiles = nullptr;
  return true;
}

void sender_loop::queue_send(sb_ptr m) {
  m_ready_bytes += jrt_msg_hdr::wire_size + size_t(std::max(0, m->header.length));
  ready_message r{std::move(m), {}};
  r.header = jrt_encoded(r.m->header);
  m_ready.push_back(std::move(r));
  if (m_ready.size() >= kMaxReadyMessages || m_ready_bytes >= kMaxReadyBytes) flush();
}

bool sender_loop::flush() {
  if (m_writing) return write_on();
  if (m_ready.empty()) return true;
  m_parts.clear();
  m_parts.reserve(2 * m_ready.size());
  for (ready_message& r : m_ready) {
    m_parts.push_back(iovec{r.header.data(), r.header.size()});
    if (r.m->header.length > 0) {
      m_parts.push_back(iovec{const_cast<void*>(r.m->payload), size_t(r.m->header.length)});
    }
  }
  m_first_part = m_part_offset = m_written = 0;
  m_writing = true;
  m_write_stall_ns = now_ns() + m_stall_ns;
  return write_on();
}

// Writes the parts in order without waiting, no single write above the largest single write. A
// receiver that takes nothing for the stall limit has stopped reading: the link fails.
bool sender_loop::write_on() {
  constexpr size_t kMaxParts = 1024;  // IOV_MAX on Linux
  const size_t max_write = size_t(std::max(1, m_context.options.max_write));
  const int fd = m_link->tcp_socket;
  const size_t total = m_ready_bytes;
  bool failed = m_link->failed();
  bool left = false;
  while (!failed && m_written < total) {
    iovec window[kMaxParts];
    size_t n_parts = 0, budget = std::min(total - m_written, max_write);
    for (size_t i = m_first_part; i < m_parts.size() && n_parts < kMaxParts && budget > 0; ++i) {
      const size_t skip = i == m_first_part ? m_part_offset : 0;
      const size_t len = std::min(m_parts[i].iov_len - skip, budget);
      window[n_parts++] = iovec{static_cast<uint8_t*>(m_parts[i].iov_base) + skip, len};
      budget -= len;
    }
    errno = 0;
    const ssize_t n = net::send_gathered(fd, window, n_parts, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (now_ns() < m_write_stall_ns) return false;
        vlog.every_second().always("HBQ: receiver took nothing for %d ms, dropping it\n",
                                   m_context.options.limits.stall_ms);
      } else if (errno == EPIPE || errno == ECONNRESET) {
        // The viewer went away: a departure, not a write that failed.
        vlog.trace("viewer on fd %d left\n", fd);
        left = true;
      } else {
        vlog.every_second().always("HBQ: error %d writing to receiver\n", errno);
      }
      failed = true;
      break;
    }
    m_written += size_t(n);
    m_write_stall_ns = now_ns() + m_stall_ns;
    for (size_t left = size_t(n); left > 0;) {
      const size_t rest = m_parts[m_first_part].iov_len - m_part_offset;
      if (left < rest) {
        m_part_offset += left;
        break;
      }
      left -= rest;
      ++m_first_part;
      m_part_offset = 0;
    }
  }
  if (failed && m_written < total && !m_link->failed()) {
    if (!left) warn_broken_write();
    m_link->mark_failed();
  }
  m_writing = false;
  m_ready.clear();
  m_ready_bytes = 0;
  m_parts.clear();
  return true;
}

// Names the message the write broke off in, and whether in its header or its payload.
void sender_loop::warn_broken_write() const {
  size_t at = 0;
  for (const ready_message& r : m_ready) {
    const size_t length = size_t(std::max(0, r.m->header.length));
    if (m_written < at + r.header.size()) {
      vlog.warn(__LINE__, "send_data A failed\n");
      return;
    }
    if (m_written < at + r.header.size() + length) {
      vlog.warn(__LINE__, "send_data B failed to write %d bytes\n", r.m->header.length);
      return;
    }
    at += r.header.size() + length;
  }
}
