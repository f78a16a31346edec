// Receiver session set-up: configuration header, RemoteseatInfo reply, the shared painter.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/wire.h"
#include "platform/net.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/receiver.h"
#include "receiver/engine/udp_reader.h"

// A session's lines of its set-up and end come once per connection, and a viewer turned away
// joins again and again: each passes at most once a second, with the count held back.
static const zyk::log vlog("receiver.receiver_session");

namespace net = zyk::platform::net;

namespace {

// Liveness of the data connection: probes after 10 s of silence, and data unacknowledged for
// 30 s fail the socket, so a sender that vanished ends the session within about half a minute.
constexpr int kKeepaliveIdleS = 10;
constexpr int kKeepaliveIntervalS = 5;
constexpr int kKeepaliveCount = 3;
constexpr int kUserTimeoutMs = 30000;

// The single painter: created by the first session, destroyed when the last one releases it.
Mutex& painter_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}
Jrt_painter* g_single_painter = nullptr;
int g_single_painter_refs = 0;

std::atomic<jrt_load_failure> g_codec_failure{jrt_load_failure::return_zero};
std::atomic<receiver_codec_loader> g_codec_loader{receiver_load_codecs_by_name};

}  // namespace

int receiver_load_codecs_by_name() {
  const jrt_load_failure on_failure = g_codec_failure.load();
  return load_compression_lib(on_failure) && load_tiles_compression_lib(on_failure);
}

void receiver_set_codec_loader(receiver_codec_loader loader) {
  g_codec_loader.store(loader ? loader : receiver_load_codecs_by_name);
}

void receiver_set_codec_failure(jrt_load_failure on_failure) { g_codec_failure.store(on_failure); }

Jrt_painter* receiver_single_painter() {
  std::lock_guard<Mutex> hold(painter_lock());
  return g_single_painter;
}

int receiver_single_painter_refs() {
  std::lock_guard<Mutex> hold(painter_lock());
  return g_single_painter_refs;
}

Jrt_receiver::Jrt_receiver(const char* host_text) : host(host_text) {
  windows = window_table_create();
  // The settings must be read before the codec choice and the painter's thresholds are taken.
  jrt_init();
  m_codecs_loaded = g_codec_loader.load()() == 1;
  vlog.trace("compression inited\n");

  {
    std::lock_guard<Mutex> hold(painter_lock());
    if (!g_single_painter) g_single_painter = new Jrt_painter(painter_settings::from_config());
    ++g_single_painter_refs;
    painter = g_single_painter;
    vlog.trace("*******************using only one painter %p\n", static_cast<void*>(painter));
  }
  if (windows) windows->painter = painter;
}

Jrt_receiver::~Jrt_receiver() {
  release_painter();
  delete windows;
}

// Nothing is queued for the table from here on; what is queued is dropped, and once the painter
// holds nothing of the session the backend releases what it kept for the windows. Then the
// painter reference goes.
void Jrt_receiver::release_painter() {
  stop_udp_reader();  // also when the session ended by an exception
  if (windows) {
    std::lock_guard<Mutex> hold(windows->table_lock);  // a late lookup queues nothing now
    windows->painter = nullptr;
  }
  if (painter) painter->drop_session(windows);
  release_windows();
  if (!painter) return;
  {
    std::lock_guard<Mutex> hold(painter_lock());
    const int refs = --g_single_painter_refs;
    vlog.every_second().always("decrementing single painter refcount %d\n", refs);
    if (refs == 0) {
      vlog.every_second().always("deleting single painter %p\n",
                                 static_cast<void*>(g_single_painter));
      delete g_single_painter;
      g_single_painter = nullptr;
    }
  }
  painter = nullptr;
}

void Jrt_receiver::release_windows() {
  if (!windows || m_windows_released) return;
  m_windows_released = true;
  if (auto release = receiver_window_backend().ReleaseWindow) {
    for (int i = 0; i < windows->window_count; ++i) release(&windows->records[i]);
  }
}

int Jrt_receiver::bridge_receiver(int fd) {
  jrt_init();
  if (windows) windows->host = host;
  vlog.trace("hbq_receiver connected via fd %d\n", fd);
  if (!m_codecs_loaded) {
    vlog.always("HBQ: receiver session ends: the codecs could not be loaded\n");
  } else if (!windows) {
    vlog.always("HBQ: receiver session ends: no window table\n");
  } else {
    try {
      setup(fd);
    } catch (const std::bad_alloc&) {
      // Sizes from the wire asked for more memory than there is: this session ends, nothing else.
      vlog.always("HBQ: receiver session ends: memory allocation fails\n");
    }
  }
  vlog.trace("reader done \n");
  release_painter();
  vlog.every_second().always("leaving Jrt_receiver bridge_receiver\n");
  return 0;
}

void Jrt_receiver::setup(int fd) {
  // A sender that fails the set-up ends this session only; the process goes on.
  if (receive(fd) == 0) vlog.every_second().always("HBQ: receiver setup failure\n");
}

namespace {

std::atomic<int64_t> g_setup_timeout_ms{receiver_setup_timeout_ms_default};

}  // namespace

void receiver_set_setup_timeout_ms(int64_t ms) {
  g_setup_timeout_ms.store(ms > 0 ? ms : receiver_setup_timeout_ms_default);
}

int64_t receiver_setup_deadline() { return net::deadline_after_ms(g_setup_timeout_ms.load()); }

namespace {

// Receives exactly n bytes before the deadline; false when the peer closed, a receive failed or
// the time ran out first (errno ETIMEDOUT), with *got telling how far it came.
bool receive_exactly_until(int fd, uint8_t* buffer, size_t n, int64_t deadline, size_t* got) {
  *got = 0;
  while (*got < n) {
    const int ready = net::wait_ready(fd, POLLIN, deadline);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return false;
    const ssize_t r = net::recv_some(fd, buffer + *got, n - *got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    *got += size_t(r);
    vlog.trace("%d of %d bytes received\n", int(*got), int(n));
  }
  return true;
}

}  // namespace

int Jrt_receiver::receive(int fd) {
  jrt_read_config();
  constexpr int kHeaderSize = int(jrt_cfg_hdr::wire_size);
  vlog.trace("header size=%d\n", kHeaderSize);

  // A data connection whose peer vanishes fails its reads instead of waiting for ever (the
  // loopback pairs of tests have no such option: that is fine).
  net::set_keepalive(fd, kKeepaliveIdleS, kKeepaliveIntervalS, kKeepaliveCount, kUserTimeoutMs);

  jrt_bytes<jrt_cfg_hdr> raw{};
  size_t got = 0;
  errno = 0;
  if (!receive_exactly_until(fd, raw.data(), raw.size(), receiver_setup_deadline(), &got)) {
    vlog.every_second().always("HBQ: read numBytes %d calls returns error %d\n", int(got), errno);
    slots.clear();
    return 0;
  }
  jrt_cfg_hdr hdr;
  jrt_decode(raw, hdr);
  if (hdr.magic != JRT_MAGIC) {
    vlog.every_second().always("HBQ: Bad magic number 0x%x\n", hdr.magic);
    return -1;
  }
  vlog.trace("Good magic number 0x%x\n", hdr.magic);
  if (jrt_check(hdr) != jrt_wire_error::ok) {
    vlog.always("HBQ: sender uses %u bytes per pixel, only %u can be received\n", hdr.bpp, JRT_BPP);
    return -1;
  }
  if (hdr.reserved0 == JRT_CFG_SENDER_FULL) {
    vlog.every_second().always("HBQ: the sender serves %u viewers already\n", hdr.num_receivers);
    return -1;
  }
  if (hdr.udp_port != 0) {
    vlog.every_second().always("GOT PORT %d\n", int(hdr.udp_port));
    windows->udp_port = int32_t(hdr.udp_port);
  }
  // The probes carry the words whatever the port (port 0 probes the fallback port).
  windows->probe_word_a = hdr.probe_word_a;
  windows->probe_word_b = hdr.probe_word_b;
  vlog.trace("got %d byte header\n", kHeaderSize);

  const auto reply = jrt_encoded(RemoteseatInfo{});
  vlog.trace("writing RemoteseatInfo %d bytes \n", int(reply.size()));
  if (!net::send_all_until(fd, reply.data(), reply.size(), receiver_setup_deadline())) {
    vlog.always("HBQ: receiver cannot send its RemoteseatInfo: the sender does not read\n");
    return 0;
  }

  windows->clients = 1;
  receiver_bpp.store(int32_t(hdr.bpp), std::memory_order_relaxed);
  use_vnc = int32_t(hdr.use_vnc);
  {
    std::lock_guard<Mutex> hold(windows->table_lock);
    windows->use_vnc = use_vnc;
  }

  if (!(hdr.sender_flags & JRT_FEATURE_LATENCY)) {
    vlog.every_second().always(
        "%s",
        "HBQ: connected sender does not support latency-reducing features available in later "
        "versions. Performance may be reduced. Please upgrade ZYK.\n");
  }
  if (!(hdr.sender_flags & JRT_FEATURE_RGBA)) {
    vlog.every_second().always(
        "%s",
        "HBQ: connected sender does not support optimal encoding of RGBA images.  Performance "
        "may be reduced. Please upgrade ZYK.\n");
  }

  char display_string[sizeof hdr.displayString + 1] = {};
  std::memcpy(display_string, hdr.displayString, sizeof hdr.displayString);
  const auto config = jrt_config_now();  // held while display is used
  const char* display = hdr.use_vnc ? config->DISPLAY : display_string;
  vlog.trace("magic:0x%x\n", hdr.magic);
  vlog.trace("hptr->version:%d\n", int(hdr.version));
  vlog.trace("hptr->release:%d\n", int(hdr.release));
  vlog.trace("clients:%d, num_receivers:%d\n", windows->clients, int(hdr.num_receivers));
  vlog.trace("bpp:%d, hp->bpp:%d\n", receiver_bpp.load(), int(hdr.bpp));
  vlog.trace("display:%s, hptr->displayString:%s\n", display, display_string);
  vlog.trace("hptr->use_vnc:%d\n", int(hdr.use_vnc));
  vlog.trace("hptr->CT:%d\n", int(hdr.CT));

  slots.assign(size_t(windows->clients), client_slot{});
  for (int i = 0; i < windows->clients; ++i) {
    client_slot& slot = slots[size_t(i % windows->clients)];
    if (fd == 0) {
      slots.clear();
      return 0;
    }
    slot.sockets[slot.count++] = fd;
  }
  vlog.trace("ready to receive pixel data\n");
  windows->slots = &slots;

  m_link = std::make_shared<session_link>(fd);
  {
    std::lock_guard<Mutex> hold(windows->table_lock);
    windows->link = m_link;
  }
  start_udp_reader(fd);
  tcp_reader(slots[0]);
  // From here on nothing more is sent for this session: queued acknowledgements are dropped.
  m_link->end();
  stop_udp_reader();
  return 1;
}

// The reader is published before its thread starts, so whoever sees its first probe sees it too.
// Its thread never takes m_udp_lock, so stopping (joining) under the lock cannot deadlock.
void Jrt_receiver::start_udp_reader(int fd) {
  std::lock_guard<std::mutex> hold(m_udp_lock);
  m_udp = std::make_unique<udp_reader>(windows, painter);
  if (!m_udp->start(fd)) m_udp.reset();
}

void Jrt_receiver::stop_udp_reader() {
  std::lock_guard<std::mutex> hold(m_udp_lock);
  if (m_udp) m_udp->stop();
  m_udp.reset();
}

Jrt_receiver::udp_state Jrt_receiver::udp() const {
  std::lock_guard<std::mutex> hold(m_udp_lock);
  udp_state s;
  if (m_udp) {
    s.running = true;
    s.probing = m_udp->probing();
    s.probes_sent = m_udp->probes_sent();
  }
  return s;
}
