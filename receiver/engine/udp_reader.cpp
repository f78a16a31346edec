#include "receiver/engine/udp_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/wire.h"
#include "platform/net.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/udp_frames.h"
#include "receiver/engine/udp_frames_wndw.h"
#include "receiver/engine/window.h"

static const zyk::log vlog("receiver.udp_reader");

namespace net = zyk::platform::net;

namespace {

// Refused datagrams come at the peer's rate: their messages are rate-limited, those of malformed
// ones by this one limiter, whatever is wrong with them.
zyk::log::paced refusal_warning() { return vlog.every_second(); }

}  // namespace

udp_reader::udp_reader(window_table* table, Jrt_painter* painter)
    : m_table(table), m_painter(painter) {}

udp_reader::~udp_reader() { stop(); }

int udp_reader::local_port() const {
  sockaddr_in local{};
  if (m_fd < 0 || !net::local_address(m_fd, &local)) return 0;
  return ntohs(local.sin_port);
}

bool udp_reader::start(int data_fd) {
  if (!m_table || !m_painter || m_fd >= 0) return false;
  sockaddr_in peer{};
  if (!net::peer_address(data_fd, &peer) || peer.sin_family != AF_INET) {
    vlog.trace("data socket has no IPv4 peer: no UDP tiles\n");
    return false;
  }
  const int port = m_table->udp_port != 0 ? m_table->udp_port : JRT_UDP_FALLBACK_PORT;
  m_fd = net::udp_socket();
  if (m_fd < 0) {
    vlog.always("HBQ: no UDP socket (error %d): frames come over TCP only\n", errno);
    return false;
  }
  if (net::connect_to(m_fd, peer.sin_addr, port) != 0) {
    vlog.always(
        "HBQ: UDP socket cannot be connected (error %d): frames come over TCP "
        "only\n",
        errno);
    net::close_socket(m_fd);
    m_fd = -1;
    return false;
  }
  m_sender = peer;
  m_sender.sin_port = htons(uint16_t(port));
  if (!m_thread.start([this] {
        run();
        return 0;
      })) {
    vlog.always("HBQ: no thread for the UDP reader: frames come over TCP only\n");
    net::close_socket(m_fd);
    m_fd = -1;
    return false;
  }
  return true;
}

void udp_reader::stop() {
  m_stopping.store(true, std::memory_order_release);
  // A receive in progress returns at once: recv on a shut-down datagram socket gives 0.
  if (m_fd >= 0) net::shutdown_socket(m_fd);
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) net::close_socket(m_fd);
  m_fd = -1;
}

void udp_reader::run() {
  // Probing: datagrams that arrive meanwhile are handled as they come, so a sender that has
  // already seen a probe loses nothing to the back-off.
  int64_t wait_ms = kFirstProbeWaitMs;
  while (m_table->reliable_ack.load(std::memory_order_acquire) == 0) {
    probe();
    const int64_t deadline = net::deadline_after_ms(wait_ms);
    for (;;) {
      const int ready = net::wait_ready(m_fd, POLLIN, deadline);
      if (m_stopping.load(std::memory_order_acquire)) return;
      if (ready == 0) break;
      if (ready < 0 || !receive_one()) return;
      if (m_table->reliable_ack.load(std::memory_order_acquire) != 0) break;
    }
    if (wait_ms < kLongestProbeWaitMs) wait_ms += kProbeWaitStepMs;
  }
  m_probing.store(false, std::memory_order_release);
  while (receive_one()) {
  }
}

void udp_reader::probe() {
  jrt_udp_probe probe;
  probe.probe_word_a = m_table->probe_word_a;
  probe.probe_word_b = m_table->probe_word_b;
  const auto bytes = jrt_encoded(probe);
  // The socket is connected; a refused earlier probe (no one at the port yet) is no error here.
  net::send_some(m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  m_probes.fetch_add(1, std::memory_order_relaxed);
  vlog.every_second().always("sending msg %x\n", unsigned(probe.type));
}

bool udp_reader::receive_one() {
  // MSG_TRUNC: a datagram longer than the buffer reports its real length and is refused.
  const ssize_t r = net::recv_some(m_fd, m_buffer, sizeof m_buffer, MSG_TRUNC);
  if (m_stopping.load(std::memory_order_acquire)) return false;
  if (r < 0) {
    const int code = errno;
    if (code == EINTR || code == EAGAIN) return true;
    if (code != m_last_error) {
      vlog.always("Error reading  socket: %d\n", code);
      m_last_error = code;
    }
    // Errors of the socket itself would only repeat; those of the path (ICMP) pass.
    return code != EBADF && code != ENOTSOCK && code != EINVAL;
  }
  if (r == 0) return true;  // an empty datagram
  receiver_traffic_counters().udp_bytes.fetch_add(std::min<ssize_t>(r, ssize_t(sizeof m_buffer)),
                                                  std::memory_order_relaxed);
  handle(m_buffer, size_t(r));
  return true;
}

void udp_reader::handle(const uint8_t* datagram, size_t length) {
  if (length > sizeof m_buffer) {
    refusal_warning().warn(__LINE__, "Bad type = %d or size = %d / %d for express packet",
                           int(datagram[0]), int(length),
                           int(uint16_t(datagram[4] | datagram[5] << 8)));
    return;
  }
  const udp_parse_result parsed = udp_express_parse({datagram, length});
  if (parsed.refusal != udp_refusal::none) {
    std::string text = parsed.message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    refusal_warning().warn(__LINE__, "%s", text.c_str());
    return;
  }
  const udp_express& packet = parsed.packet;
  wndw* w = ::find_window(m_table, uint32_t(packet.hdr.window), 1);
  if (!w) {
    vlog.every_second().warn(__LINE__,
                             "HBQ: express packet refused: window %x would pass the %d windows a "
                             "session may have",
                             uint32_t(packet.hdr.window), window_table::kWindows);
    return;
  }
  udp_frame_state state = udp_state_load(*w);
  const udp_frame_actions done = udp_frame_apply(state, packet);
  udp_state_store(state, done, *w);
  if (done.forgot_frame) {
    receiver_refusals().udp_frames_forgotten.fetch_add(1, std::memory_order_relaxed);
  }
  if (done.too_far_ahead) {
    receiver_refusals().udp_frames_ahead.fetch_add(1, std::memory_order_relaxed);
    vlog.every_second().warn(
        __LINE__, "HBQ: express packet refused: window %x frame %d is too far ahead of frame %d",
        w->appWindow, packet.frame, std::max(w->udp_frame, state.road_frame));
    return;
  }
  for (const udp_action& a : done.actions()) {
    if (a.kind == udp_action::frame_end) {
      const udp_frame_end_action& e = a.frame_ends;
      m_painter->frame_end_packet(w, e.frame, e.count, e.x, e.y, e.width, e.height, 0,
                                  e.mcus_missing, true);
      continue;
    }
    const udp_tile_action& t = a.tile_draw;
    if (w->first_udp_frame.load(std::memory_order_relaxed) < 0) {
      w->first_udp_frame.store(t.frame, std::memory_order_relaxed);  // this thread alone writes it
    }
    // The copy travels with its packet, so the receive buffer serves the next datagram at once.
    void* copy = receiver_payload_pool().take(t.jpeglet_length);
    if (!copy) {
      vlog.every_second().warn(__LINE__, " Bad malloc for j_start");
      continue;
    }
    std::memcpy(copy, datagram + t.jpeglet_offset, t.jpeglet_length);
    const tile_geometry geometry{t.win_x, t.win_w, t.mcu_width, t.mcu_height};
    m_painter->tiles_packet(w, t.frame, 1, t.x, t.y, t.width, t.height, t.mcus, copy,
                            int32_t(t.jpeglet_length), 0, zyk::buffer_pool::release,
                            geometry);
  }
}
