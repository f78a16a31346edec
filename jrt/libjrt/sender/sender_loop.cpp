#include "jrt/libjrt/sender/sender_loop.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "jrt/libjrt/sender/udp_seam.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace net = zyk::platform::net;

namespace {

constexpr int kHighestGoodPercent = 100;
constexpr int kLowestGoodPercent = 95;  // with partial frames shown
constexpr uint32_t kGoodRunToQuicken = 3000;
constexpr uint32_t kBadRunToSlow = 3;
constexpr int32_t kMaxPacingMs = 20;

// Receives exactly n bytes; false when the connection closed or failed first.
bool recv_exactly(int socket, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = net::recv_some(socket, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace

ptrdiff_t recv_all(int socket, void* buffer, size_t n) {
  // The last error reported, so that a failing socket read in a loop is reported once.
  static std::atomic<int> last_error{0};
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = net::recv_some(socket, p + got, n - got);
    if (r == 0) {
      fprintf(stderr, "Socket appears to have closed.\n");
      return 0;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (last_error.exchange(error) != error) fprintf(stderr, "Error reading  socket: %d\n", error);
      return r;
    }
    last_error.store(0);
    got += size_t(r);
  }
  return ptrdiff_t(n);
}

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
    reader.start([held] {
      ack_reader(*held);
      return 0;
    });
  }

  while (sb_ptr m = link.next_message()) {
    settle_udp_mode();
    if (m->header.type == JRT_STRIPE) prepare_stripe(*m);
    if (m->stream == JRT_STREAM_MAIN) {
      if (m->header.type == JRT_ACK) {
        link.ack_sent();
      } else {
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
      m_timer.wait(m->snapshot.pacing_ms);
    }
    send(*m);
    // m goes here: its carrier share or payload is released on this one path.
  }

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
  const auto word = jrt_encoded(tcp_handshake{});
  if (net::send_some(link.tcp_socket, word.data(), word.size()) != ssize_t(word.size())) {
    link.mark_failed();
    fprintf(stderr, "HBQ: sender (%d:%d): error writing handshake\n", 0,
            zyk::platform::current_thread_id());
    return false;
  }
  uint8_t echo[tcp_handshake::wire_size];
  if (recv_all(link.tcp_socket, echo, sizeof echo) < ptrdiff_t(sizeof echo)) {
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
  udp_choice& choice = m_udp_choice[entry];
  if (m.header.type == JRT_STRIPE && choice.frame != m.header.frame) {
    choice = udp_choice{m.header.frame, now};
  }
  return choice.frame == m.header.frame ? choice.udp : now;
}

void sender_loop::prepare_stripe(sb& m) {
  if (m.stream == JRT_STREAM_MAIN) m.header.count = JRT_PIXELS_COUNT_MAIN;
  const bool by_udp = m.stream == JRT_STREAM_MAIN && frame_goes_by_udp(m);
  pixel_carrier& carrier = *m.carrier;
  std::lock_guard<Mutex> hold(carrier.lock);
  if (m_link->failed()) return;  // stays a JRT_STRIPE and is not sent
  if (by_udp) {
    if (!carrier.tiles_sent) send_stripe_tiles(m, carrier);
    m.header.type = JRT_TILES;
    m.header.length = 0;
    m.payload = nullptr;
    return;
  }
  compress(m, carrier);
}

// The first loop to reach a stripe on a stream compresses it (carrier locked); every other loop
// sends that same output with the carrier's codec word.
void sender_loop::compress(sb& m, pixel_carrier& carrier) {
  pixel_carrier::output& out = carrier.outputs[m.stream];
  if (!out.made && m.header.length != 0) {
    void* data = nullptr;
    jrt_free_fn free_fn = nullptr;
    int size = 0;
    int word = 0;
    if (!m_sender.m_options.compress(carrier.pixels(), int(JRT_BPP), m.header.w, m.header.h,
                                     &data, &free_fn, &size, &word, &m.params)) {
      fprintf(stderr, "HBQ: Compression encoder returns error\n");
      zyk_error(__FILE__, __LINE__, "CompressPatch failure\n");
    }
    out.data = data;
    out.length = size;
    out.free_fn = data != carrier.pixels() ? free_fn : nullptr;
    carrier.codec_param = word;
  }
  out.made = true;
  m.payload = out.data;
  m.header.length = out.length;
  m.header.codec_param = carrier.codec_param;
  m.header.type = JRT_PIXELS_COMPRESSED;
}

void sender_loop::send(sb& m) {
  receiver_link& link = *m_link;
  if (m.header.type == JRT_TILES || m.header.type == JRT_STRIPE || link.failed()) return;
  if (m.header.type == JRT_FRAME_END && frame_goes_by_udp(m)) return;
  const auto header = jrt_encoded(m.header);
  const size_t length = size_t(std::max(0, m.header.length));
  const size_t sent = send_data(header.data(), m.payload, length);
  if (sent < header.size()) {
    link.mark_failed();
    zyk_warning(__FILE__, __LINE__, "send_data A failed\n");
  } else if (sent < header.size() + length) {
    link.mark_failed();
    zyk_warning(__FILE__, __LINE__, "send_data B failed to write %d bytes\n", m.header.length);
  }
}

// Header and payload leave in one gathered write where they fit (one segment on the wire for a
// small message, one system call instead of two), each write at most the largest single write.
// Returns the bytes written, all of them unless the socket failed.
size_t sender_loop::send_data(const uint8_t* header, const void* payload, size_t length) {
  const size_t header_size = jrt_msg_hdr::wire_size;
  const size_t total = header_size + length;
  const size_t max_write = size_t(std::max(1, m_sender.m_options.max_write));
  size_t sent = 0;
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    size_t budget = std::min(total - sent, max_write);
    if (sent < header_size) {
      const size_t n = std::min(header_size - sent, budget);
      parts[count++] = iovec{const_cast<uint8_t*>(header) + sent, n};
      budget -= n;
    }
    if (budget > 0) {
      const size_t at = sent > header_size ? sent - header_size : 0;
      parts[count++] = iovec{static_cast<uint8_t*>(const_cast<void*>(payload)) + at, budget};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = size_t(count);
    errno = 0;
    const ssize_t n = sendmsg(m_link->tcp_socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "HBQ: error %d writing to receiver\n", errno);
      return sent;
    }
    sent += size_t(n);
  }
  return sent;
}

// ---- Acknowledgement reader ----------------------------------------------------------------------

void ack_tuning::evaluate(receiver_link& link, int percent) {
  int32_t pacing = link.pacing_ms.load();
  const bool partial_shown = link.show_partial.load() != 0;
  const bool good = percent >= kLowestGoodPercent && (partial_shown || percent >= kHighestGoodPercent);
  if (good) {
    ++good_run;
    bad_run = 0;
    if (good_run > kGoodRunToQuicken && pacing > 0) {
      --pacing;
      slowdowns = 0;
      fprintf(stderr, "UDP pacing quickened to %d ms\n", pacing);
      good_run = 0;
      last_bad_percent = percent - 1;
    }
  } else {
    ++bad_run;
    if (bad_run > kBadRunToSlow && (slowdowns == 0 || percent > last_bad_percent)) {
      if (pacing + 1 > kMaxPacingMs) {
        pacing = kMaxPacingMs;
      } else {
        ++pacing;
        ++slowdowns;
        fprintf(stderr, "UDP pacing slowed to %d ms to reduce loss rate\n", pacing);
      }
      bad_run = 0;
      last_bad_percent = percent;
    }
  }
  link.pacing_ms.store(pacing);
}

void ack_reader(receiver_link& link) {
  ack_tuning tuning;
  uint8_t record[ack_msg::wire_size];
  for (;;) {
    // Bytes before the record's type byte are skipped; 1500 of them release one request.
    bool found = false;
    for (size_t passed = 0; passed < ack_msg::wire_size && !found;) {
      record[0] = 0;
      const ssize_t n = net::recv_some(link.tcp_socket, record, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto failed;
      found = record[0] == JRT_ACK_MSG_TYPE;
      if (!found) ++passed;
    }
    if (found) {
      if (!recv_exactly(link.tcp_socket, record + 1, sizeof record - 1)) goto failed;
      ack_msg ack;
      jrt_decode(record, ack);
      tuning.evaluate(link, ack.percent);
    }
    link.ack_received();
  }
failed:
  fprintf(stderr, "ack read error\n");
  link.mark_failed();
}
