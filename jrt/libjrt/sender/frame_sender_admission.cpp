// The frame sender's admission: a paired receiver's link is opened (configuration exchange,
// handshake) on its bridge thread, waits for the next capture and joins the active table there.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/log.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "jrt/libjrt/sender/link_service.h"
#include "jrt/libjrt/sender/sender_loop.h"
#include "jrt/libjrt/sender/udp_seam.h"
#include "platform/net.h"
#include "platform/thread.h"

// Every line of a receiver's set-up can come once per connection, as fast as peers that hold the
// key connect: each passes at most once a second, with the count held back.
static const zyk::log vlog("jrt.sender.frame_sender");

namespace net = zyk::platform::net;

namespace {

// Keepalive on the data connection: probes start after kKeepIdleS seconds of silence, and the
// kernel fails the socket once probes or data stay unacknowledged for the stall limit
// (TCP_USER_TIMEOUT), so a viewer whose host vanished is let go even while nothing is sent.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// Send buffer of a data connection: room for a whole frame in flight, so the loop hands a frame to
// the kernel in one write instead of waiting for the buffer to drain part by part (the kernel's
// autotuning starts at 16 KiB). A dense 1920x1080 frame compresses to about 2 MiB; the kernel
// doubles what is asked for, so this holds a frame and the start of the next. Bounded: 32
// receivers that stop reading pin at most 32 x 4 MiB, no more than autotuning may reach.
constexpr int kFrameInFlightBytes = 2 << 20;

void watch_connection(int socket, const link_limits& limits) {
  // Frame messages are batched by the loop already; what is left must leave at once, not wait
  // for a full segment (the viewer paints as messages arrive). Failures (a socket that is no TCP
  // one, in tests) change nothing else.
  net::set_nodelay(socket);
  net::set_keepalive(socket, kKeepIdleS, kKeepIntervalS, kKeepCount, limits.stall_ms);
  net::ensure_send_buffer(socket, kFrameInFlightBytes);
}

// A refused receiver is told why in the configuration header, with nothing after it: the
// rendezvous library closes the socket once bridge returns, and nothing is left unread there.
void tell_full(int socket, const link_limits& limits) {
  jrt_cfg_hdr cfg;
  cfg.num_receivers = uint32_t(SENDER_MAX_RECEIVERS);
  cfg.reserved0 = JRT_CFG_SENDER_FULL;
  const auto out = jrt_encoded(cfg);
  net::send_all_until(socket, out.data(), out.size(), net::deadline_after_ms(limits.setup_ms));
}

}  // namespace

// ---- Admission
// -------------------------------------------------------------------------------------

int frame_sender::bridge(int socket) {
  if (m_options.refuse_receivers) {
    vlog.trace("HBQ: receiver refused: the conference key cannot be used\n");
    return 1;
  }
  bool full = false;
  {
    std::lock_guard<Mutex> hold(m_admission_lock);
    full = m_live.load() >= SENDER_MAX_RECEIVERS;
    if (!full) m_live.fetch_add(1);
  }
  if (full) {
    vlog.every_second().always("HBQ: %d receivers are served already, refusing another one\n",
                               SENDER_MAX_RECEIVERS);
    tell_full(socket, m_options.limits);
    return 1;
  }
  watch_connection(socket, m_options.limits);
  auto link = std::make_shared<receiver_link>(socket, m_options.skip);
  sender_loop loop(m_context, link);
  const auto slot = m_service->attach(loop);  // before anything can be queued to the link
  if (!slot) {  // no writer can serve it: this receiver is refused, the others go on
    m_live.fetch_sub(1);
    return 1;
  }
  draw_proof_words(*link);
  const int udp_port = bind_udp_port(*link, JRT_UDP_BASE_PORT);
  vlog.trace("GOT UDP PORT %d %d\n", udp_port, link->udp_socket);
  start_probe_listener(link);
  if (!exchange_config(*link, udp_port)) link->mark_failed();
  vlog.trace("bridge_sender called\n");
  if (!link->failed()) queue_for_admission(link);  // a failed one has nothing to receive
  vlog.trace("sender fd %d \n", link->tcp_socket);
  if (!link->failed()) loop.handshake();
  m_service->serve(slot);  // returns once the link failed and was retired

  m_live.fetch_sub(1);
  m_retired_pending.store(true, std::memory_order_release);
  return 1;
}

void frame_sender::queue_for_admission(std::shared_ptr<receiver_link> link) {
  std::lock_guard<Mutex> hold(m_admission_lock);
  bool none_waiting = false;
  {
    // Links that are gone before any capture admitted them are let go here, so peers that come
    // and go while the application draws nothing do not pile up.
    std::lock_guard<Mutex> queue(m_waiting_lock);
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const auto& l) { return l->retired(); }),
                    m_waiting.end());
    none_waiting = m_waiting.empty();
    m_waiting.push_back(std::move(link));
  }
  m_receivers_waiting.store(true, std::memory_order_release);
  // Before and after this one joined: only a capture takes links off, under the admission lock
  // held here, so the queue is not empty after.
  vlog.trace("no waiting senders? = %d\n", none_waiting ? 1 : 0);
  vlog.trace("no waiting senders? = %d\n", 0);
}

int frame_sender::admit_receivers() {
  if (!m_receivers_waiting.load(std::memory_order_acquire) &&
      !m_retired_pending.load(std::memory_order_acquire)) {
    return 1;
  }
  bool admitted = false;
  {
    std::lock_guard<Mutex> hold(m_admission_lock);
    m_retired_pending.store(false);
    auto table = std::make_shared<receiver_table>();
    for (const auto& link : *active_receivers()) {
      if (!link->retired()) table->push_back(link);
    }
    const size_t before = table->size();
    for (;;) {
      std::shared_ptr<receiver_link> link;
      {
        std::lock_guard<Mutex> queue(m_waiting_lock);
        if (m_waiting.empty()) break;
        link = std::move(m_waiting.front());
        m_waiting.pop_front();
      }
      admitted = true;
      // A link that is gone already has nothing left to receive.
      if (!link->retired()) table->push_back(std::move(link));
    }
    if (admitted) {
      vlog.every_second().always("HBQ: added new receiver(s), nRemoteseats from %d to %d \n",
                                 int(before), int(table->size()));
    }
    {
      std::lock_guard<Mutex> publish(m_table_lock);
      m_table = std::move(table);
    }
    m_receivers_waiting.store(false, std::memory_order_release);
  }
  if (admitted && m_options.admission_pause_ms > 0) {
    zyk::platform::sleep_ms(m_options.admission_pause_ms);
  }
  return 1;
}

// ---- Configuration exchange
// ------------------------------------------------------------------------

namespace {

void warn_missing_features(uint32_t flags1) {
  if ((flags1 & JRT_FEATURES_ALL) == JRT_FEATURES_ALL) return;
  if (!(flags1 & JRT_FEATURE_EXTERNAL_VIEWER)) {
    vlog.every_second().always(
        "HBQ: Connected downlevel ZYK Remoteseat which will overwrite areas of graphics "
        "windows when used with external viewers.  Please upgrade ZYK.\n");
  }
  if (!(flags1 & JRT_FEATURE_LATENCY)) {
    vlog.every_second().always(
        "HBQ: Connected downlevel ZYK Remoteseat which does not support latency-reducing "
        "features.  Performance may be reduced for remoteseats connected to this session.  "
        "Please upgrade ZYK.\n");
  }
  if (!(flags1 & JRT_FEATURE_RGBA)) {
    vlog.every_second().always(
        "HBQ: Connected downlevel ZYK Remoteseat which does not optimally handle RGBA "
        "images.  Performance may be reduced for all remoteseats connected to this session.  "
        "Please upgrade ZYK.\n");
  }
  if (!(flags1 & JRT_FEATURE_SKYRELAY)) {
    vlog.every_second().always(
        "HBQ: Connected downlevel ZYK Remoteseat which does not support latest Skyrelay.  "
        "Performance may be reduced for all remoteseats connected to this session when "
        "Skyrelay is enabled.  Please upgrade ZYK.\n");
  }
  vlog.every_second().always("flags1=%x\n", flags1);
}

// Reads the receiver's reply in whatever chunks arrive (each one told), never past the record: the
// handshake follows on the same socket. Returns the bytes read, fewer than asked for when the
// deadline passed or the socket failed.
size_t read_reply(int socket, std::span<uint8_t> in, int64_t deadline) {
  size_t got = 0;
  while (got < in.size()) {
    if (net::wait_ready(socket, POLLIN, deadline) <= 0) break;
    const ssize_t n = net::recv_some(socket, in.data() + got, in.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += size_t(n);
    vlog.trace("read %d bytes of RemoteseatInfo(%d)\n", int(got), int(in.size()));
  }
  return got;
}

}  // namespace

bool frame_sender::exchange_config(receiver_link& link, int udp_port) {
  jrt_cfg_hdr cfg;
  cfg.use_vnc = uint32_t(m_options.use_vnc);
  cfg.udp_port = uint32_t(udp_port);
  cfg.probe_word_a = link.proof_word_a;
  cfg.probe_word_b = link.proof_word_b;
  vlog.trace("compression type size =%d\n", 4);
  vlog.trace("reserved2 offset %ld\n", long(0x7C));
  vlog.trace("CT offset %ld\n", long(0x68));

  // One deadline for the whole exchange: a peer that stays silent or trickles is let go.
  const int64_t deadline = net::deadline_after_ms(m_options.limits.setup_ms);
  const auto out = jrt_encoded(cfg);
  const bool ok = net::send_all_until(link.tcp_socket, out.data(), out.size(), deadline);
  if (ok) vlog.trace("wrote %d bytes of jrt_cfg_hdr\n", int(out.size()));

  jrt_bytes<RemoteseatInfo> in{};
  const size_t got = ok ? read_reply(link.tcp_socket, in, deadline) : 0;
  if (got < in.size()) {
    vlog.every_second().always("done reading %d bytes of RemoteseatInfo\n", int(got));
    return false;
  }
  vlog.trace("done reading %d bytes of RemoteseatInfo\n", int(got));

  RemoteseatInfo info;
  jrt_decode(in, info);
  vlog.trace("remoteseat thinks its RemoteseatInfo is %d bytes\n", int(info.info_size));
  vlog.trace("%d bytes read remoteseatinfo\n", int(got));
  vlog.trace("os=%s rootless=%d cygwin=%d base=%x rsbase=%x\n",
             info.os == JRT_OS_WINDOWS ? "Windows" : "Linux", int(info.rootless), int(info.cygwin),
             info.base, info.rsbase);
  // A reply that does not carry both magic words is not from a receiver of this system.
  if (jrt_check(info) != jrt_wire_error::ok) {
    vlog.every_second().always(
        "HBQ: RemoteseatInfo has a bad base or rsbase, dropping this receiver\n");
    return false;
  }
  link.features = info.flags1 & JRT_FEATURES_ALL;
  warn_missing_features(info.flags1);
  if (!link.has(JRT_FEATURE_RGBA)) m_keep_alpha_wanted.store(true, std::memory_order_release);
  return true;
}
