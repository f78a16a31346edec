#include "jrt/libjrt/sender/frame_sender.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/sender/link_service.h"
#include "jrt/libjrt/sender/sender_loop.h"
#include "jrt/libjrt/sender/udp_seam.h"
#include "platform/net.h"
#include "platform/thread.h"

static const zyk::log vlog("jrt.sender.frame_sender");

namespace net = zyk::platform::net;

namespace {

std::atomic<uint64_t> g_next_serial{1};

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

// Writer threads: one per 16 links, so two for the SENDER_MAX_RECEIVERS a sender serves, and no
// more than half the processors; a frame's stripes are compressed side by side by as many.
constexpr int kMaxWriters = 2;

void watch_connection(int socket, const link_limits& limits) {
  // Frame messages are batched by the loop already; what is left must leave at once, not wait
  // for a full segment (the viewer paints as messages arrive). Failures (a socket that is no TCP
  // one, in tests) change nothing else.
  net::set_nodelay(socket);
  net::set_keepalive(socket, kKeepIdleS, kKeepIntervalS, kKeepCount, limits.stall_ms);
  net::ensure_send_buffer(socket, kFrameInFlightBytes);
}

// The calling thread's last window node. Nodes live as long as their sender; the serial keeps a
// thread from reusing a node of a sender that is gone.
struct node_cache {
  uint64_t serial = 0;
  window_node* node = nullptr;
};
thread_local node_cache t_node_cache;

// The acknowledgement request's payload: always zeros, so one static buffer serves every request.
const uint8_t kAckPayload[JRT_ACK_PAYLOAD_SIZE] = {};
// A visible region of no boxes: its count, 0.
const uint8_t kNoBoxes[4] = {};

// A side of a region box: the box form holds 16 bits.
int16_t box_side(int64_t v) { return int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// The streams a frame's messages go on, main stream first: every stripe is queued once per stream.
struct stream_set {
  int32_t ids[3];
  int count;
};

stream_set streams_of(const settings_snapshot& s, bool enable_tu) {
  stream_set set{{JRT_STREAM_MAIN, 0, 0}, 1};
  if (s.udp_active && enable_tu) set.ids[set.count++] = JRT_STREAM_TU;
  if (s.quality_update) set.ids[set.count++] = JRT_STREAM_UPDATE;
  return set;
}

int32_t quality_of(int32_t stream, const settings_snapshot& s) {
  switch (stream) {
    case JRT_STREAM_TU:
      return s.udp_quality;
    case JRT_STREAM_UPDATE:
      return s.update_quality;
    default:
      return s.udp_active ? s.udp_quality : s.image_quality;
  }
}

uint8_t mcu_size_of(int32_t sampling) {
  switch (sampling) {
    case 2:
      return JRT_MCU_SIZE_420;
    case 0:
      return JRT_MCU_SIZE_444;
    default:
      return JRT_MCU_SIZE_422;
  }
}

}  // namespace

sender_options sender_options::from_config() {
  sender_options o;
  const auto config = jrt_config_now();
  const jrt_config_block& jrt_config = *config;
  o.use_vnc = jrt_config.HBQ_USE_VNC ? 1 : 0;
  o.max_write = jrt_config.USE_IB ? jrt_config.IB_MAX_WRITE : 2147483647;
  o.skip.threshold = jrt_config.HBQ_SKIP_THRESHOLD;
  o.skip.fraction = jrt_config.HBQ_SKIP_FRACTION;
  o.skip.intercept = jrt_config.HBQ_SKIP_INTERCEPT;
  o.skip.verbose = jrt_config.HBQ_SKIP_VERBOSE != 0;
  o.refuse_receivers = jrt_config.key_unusable != 0;
  zyk_env_set_default("HBQ_ENABLE_TU", "1");
  o.enable_tu = zyk_env_get_int("HBQ_ENABLE_TU") != 0;
  return o;
}

frame_sender::frame_sender(sender_options options, live_settings& live)
    : m_options(std::move(options)),
      m_live_settings(live),
      m_serial(g_next_serial.fetch_add(1)),
      m_table(std::make_shared<const receiver_table>()),
      m_service(std::make_unique<link_service>(
          std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, kMaxWriters),
          m_options.clock, m_options.fault)) {}

frame_sender::~frame_sender() = default;

double frame_sender::writers_cpu_ms() const { return m_service->cpu_ms(); }

// ---- Admission -------------------------------------------------------------------------------------

int frame_sender::bridge(int socket) {
  if (m_options.refuse_receivers) {
    vlog.trace("HBQ: receiver refused: the conference key cannot be used\n");
    return 1;
  }
  {
    std::lock_guard<Mutex> hold(m_admission_lock);
    if (m_live.load() >= SENDER_MAX_RECEIVERS) {
      vlog.always("HBQ: %d receivers are served already, refusing another one\n",
                  SENDER_MAX_RECEIVERS);
      return 1;
    }
    m_live.fetch_add(1);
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
  vlog.always("GOT UDP PORT %d %d\n", udp_port, link->udp_socket);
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
  {
    // Links that are gone before any capture admitted them are let go here, so peers that come
    // and go while the application draws nothing do not pile up.
    std::lock_guard<Mutex> queue(m_waiting_lock);
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const auto& l) { return l->retired(); }),
                    m_waiting.end());
  }
  auto report = [&] {
    std::lock_guard<Mutex> queue(m_waiting_lock);
    vlog.trace("no waiting senders? = %d\n", m_waiting.empty() ? 1 : 0);
  };
  report();
  {
    std::lock_guard<Mutex> queue(m_waiting_lock);
    m_waiting.push_back(std::move(link));
  }
  m_receivers_waiting.store(true, std::memory_order_release);
  report();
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
      vlog.always("HBQ: added new receiver(s), nRemoteseats from %d to %d \n", int(before),
                  int(table->size()));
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

std::shared_ptr<const frame_sender::receiver_table> frame_sender::active_receivers() const {
  std::lock_guard<Mutex> hold(m_table_lock);
  return m_table;
}

frame_sender::receiver_table frame_sender::live_links() const {
  receiver_table live;
  for (const auto& link : *active_receivers()) {
    if (!link->failed()) live.push_back(link);
  }
  return live;
}

bool frame_sender::all_have_skyrelay() {
  for (const auto& link : live_links()) {
    if (!link->has(JRT_FEATURE_SKYRELAY)) return false;
  }
  return true;
}

// ---- Configuration exchange ------------------------------------------------------------------------

namespace {

void warn_missing_features(uint32_t flags1) {
  if ((flags1 & JRT_FEATURES_ALL) == JRT_FEATURES_ALL) return;
  if (!(flags1 & JRT_FEATURE_EXTERNAL_VIEWER)) {
    vlog.always(
        "HBQ: Connected downlevel ZYK Remoteseat which will overwrite areas of graphics "
        "windows when used with external viewers.  Please upgrade ZYK.\n");
  }
  if (!(flags1 & JRT_FEATURE_LATENCY)) {
    vlog.always(
        "HBQ: Connected downlevel ZYK Remoteseat which does not support latency-reducing "
        "features.  Performance may be reduced for remoteseats connected to this session.  "
        "Please upgrade ZYK.\n");
  }
  if (!(flags1 & JRT_FEATURE_RGBA)) {
    vlog.always(
        "HBQ: Connected downlevel ZYK Remoteseat which does not optimally handle RGBA "
        "images.  Performance may be reduced for all remoteseats connected to this session.  "
        "Please upgrade ZYK.\n");
  }
  if (!(flags1 & JRT_FEATURE_SKYRELAY)) {
    vlog.always(
        "HBQ: Connected downlevel ZYK Remoteseat which does not support latest Skyrelay.  "
        "Performance may be reduced for all remoteseats connected to this session when "
        "Skyrelay is enabled.  Please upgrade ZYK.\n");
  }
  vlog.always("flags1=%x\n", flags1);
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
  bool ok = net::send_all_until(link.tcp_socket, out.data(), out.size(), deadline);
  if (ok) vlog.trace("wrote %d bytes of jrt_cfg_hdr\n", int(out.size()));

  // Read in whatever chunks arrive (each one traced), never past the record: the handshake
  // follows on the same socket.
  jrt_bytes<RemoteseatInfo> in{};
  size_t got = 0;
  while (ok && got < in.size()) {
    if (net::wait_ready(link.tcp_socket, POLLIN, deadline) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = net::recv_some(link.tcp_socket, in.data() + got, in.size() - got,
                                     MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    got += size_t(n);
    vlog.always("read %d bytes of RemoteseatInfo(%d)\n", int(got), int(in.size()));
  }
  vlog.always("done reading %d bytes of RemoteseatInfo\n", int(got));
  if (!ok) return false;

  RemoteseatInfo info;
  jrt_decode(in, info);
  vlog.always("remoteseat thinks its RemoteseatInfo is %d bytes\n", int(info.info_size));
  vlog.trace("%d bytes read remoteseatinfo\n", int(got));
  vlog.trace("os=%s rootless=%d cygwin=%d base=%x rsbase=%x\n",
             info.os == JRT_OS_WINDOWS ? "Windows" : "Linux", int(info.rootless), int(info.cygwin),
             info.base, info.rsbase);
  // A reply that does not carry both magic words is not from a receiver of this system.
  if (jrt_check(info) != jrt_wire_error::ok) {
    vlog.always("HBQ: RemoteseatInfo has a bad base or rsbase, dropping this receiver\n");
    return false;
  }
  link.features = info.flags1 & JRT_FEATURES_ALL;
  warn_missing_features(info.flags1);
  if (!link.has(JRT_FEATURE_RGBA)) m_keep_alpha_wanted.store(true, std::memory_order_release);
  return true;
}

// ---- Window nodes and geometry ---------------------------------------------------------------------

window_node* frame_sender::node_of(uint32_t window) {
  node_cache& cache = t_node_cache;
  if (cache.serial == m_serial && cache.node && cache.node->window == window) return cache.node;
  window_node* node = find_window_node(window);
  cache = node_cache{m_serial, node};
  return node;
}

window_node* frame_sender::find_window_node(uint32_t window) {
  std::lock_guard<Mutex> hold(m_nodes_lock);
  for (window_node& node : m_nodes) {
    if (node.window == window) return &node;
  }
  const client_rect r = m_options.client_rect_of ? m_options.client_rect_of(window) : client_rect{};
  window_node& node = m_nodes.emplace_front();
  node.window = window;
  node.x = r.x;
  node.y = r.y;
  node.width = r.w;
  node.height = r.h;
  node.id = m_next_node_id++;
  queue_geometry(node);
  return &node;
}

int frame_sender::announce_geometry(uint32_t window, int32_t root_width, int32_t root_height) {
  window_node* node = node_of(window);
  std::lock_guard<Mutex> hold(m_nodes_lock);
  node->width = root_width;
  node->height = root_height;
  node->geometry_changed = true;
  announce_flagged_geometry();
  return 1;
}

void frame_sender::announce_flagged_geometry() {
  for (window_node& node : m_nodes) {
    if (!node.geometry_changed) continue;
    queue_geometry(node);
    node.geometry_changed = false;
  }
}

void frame_sender::queue_geometry(const window_node& node) {
  for (const auto& link : live_links()) link->enqueue_main(make_geometry(node));
}

sb_ptr frame_sender::make_geometry(const window_node& node) {
  auto m = std::make_unique<sb>();
  m->header.window = int32_t(node.window);
  m->header.type = JRT_WINDOW_GEOMETRY;
  m->header.frame = node.frame;
  m->header.x = node.x;
  m->header.y = node.y;
  m->header.w = node.width;
  m->header.h = node.height;
  m->node = const_cast<window_node*>(&node);
  return m;
}

// A link admitted by another rendering thread after this window's geometry went out would get
// the window's pixels first: it is told the geometry ahead of them.
sb_ptr frame_sender::geometry_if_unknown(receiver_link& link, window_node& node) {
  if (link.knows_geometry(node.id)) return nullptr;
  std::lock_guard<Mutex> hold(m_nodes_lock);
  return make_geometry(node);
}

// ---- Fan-out -------------------------------------------------------------------------------------

namespace {

int32_t stripe_top(const captured_stripe& s, const window_node& node) {
  return node.height - s.bottom_row - s.rows;
}

// One message per stream of the stripe, for one receiver, appended to out.
void append_stripe_messages(const captured_stripe& s, window_node& node,
                            const std::shared_ptr<pixel_carrier>& carrier, const stream_set& streams,
                            sb_ptr* out) {
  const int32_t top = stripe_top(s, node);
  for (int i = 0; i < streams.count; ++i) {
    auto& m = out[i];
    m = std::make_unique<sb>();
    m->header.window = int32_t(s.window);
    m->header.type = JRT_STRIPE;
    m->header.length = s.width * 4 * s.rows;
    m->header.x = s.x;
    m->header.y = top;
    m->header.w = s.width;
    m->header.h = s.rows;
    m->header.frame = node.frame;
    m->header.count = JRT_PIXELS_COUNT_SECONDARY;
    m->stream = streams.ids[i];
    m->node = &node;
    m->carrier = carrier;
    m->params = s.params;
    m->params.quality = quality_of(m->stream, s.snapshot);
    m->has_snapshot = true;
    m->snapshot = s.snapshot;
  }
}

}  // namespace

// The stripe's pixels in a carrier shared by every receiver's messages (with the tile template
// when the stripe goes as UDP tiles); counts the stripe toward its window's frame.
std::shared_ptr<pixel_carrier> frame_sender::carry_stripe(captured_stripe& s, window_node& node) {
  if (keep_alpha_wanted()) s.params.keep_alpha = 1;
  std::shared_ptr<pixel_carrier> carrier;
  try {
    if (m_options.fault && m_options.fault(sender_fault::pixel_carrier)) throw std::bad_alloc();
    carrier = std::make_shared<pixel_carrier>(s.pixels, s.free_pixels);
  } catch (const std::bad_alloc&) {
    // The application draws on: this stripe is dropped (not counted in its frame's end).
    static Once_a_second once;
    errno = 0;  // no error number tells of a failed allocation here
    once.warn(__FILE__, __LINE__, "failed to allocate pixel carrier object; stripe dropped");
    if (s.free_pixels) s.free_pixels(s.pixels);
    return nullptr;
  }
  ++node.stripes_in_frame;
  carrier->width = s.width;
  carrier->rows = s.rows;
  for (int32_t stream = 0; stream < 3; ++stream) {
    carrier->stream_params[stream] = s.params;
    carrier->stream_params[stream].quality = quality_of(stream, s.snapshot);
  }
  if (s.snapshot.udp_active) {
    jrt_tile_hdr& t = carrier->tile_template;
    t.mcu_size = mcu_size_of(s.sampling);
    t.flags = s.snapshot.udp_show_partial ? JRT_TILE_SHOW_PARTIAL : 0;
    t.window = int32_t(s.window);
    t.frame = s.last ? -node.frame : node.frame;
    t.x = uint16_t(s.x);
    t.y = uint16_t(stripe_top(s, node));
    t.w = uint16_t(s.width);
    t.h = uint16_t(s.rows);
    t.win_x = s.client_x;
    t.win_y = s.client_y;
    t.win_w = s.client_w;
    t.win_h = s.client_h;
  }
  return carrier;
}

int frame_sender::fan_out_stripe(captured_stripe s) {
  window_node* node = node_of(s.window);
  const receiver_table links = live_links();
  if (links.empty()) {
    ++node->stripes_in_frame;
    if (s.free_pixels) s.free_pixels(s.pixels);
    return 1;
  }
  const std::shared_ptr<pixel_carrier> carrier = carry_stripe(s, *node);
  if (!carrier) return 1;
  const stream_set streams = streams_of(s.snapshot, m_options.enable_tu);
  for (const auto& link : links) {
    sb_ptr batch[4];  // one per stream, queued together: one wake of the link's loop
    batch[0] = geometry_if_unknown(*link, *node);
    append_stripe_messages(s, *node, carrier, streams, batch + 1);
    link->enqueue_batch(std::span<sb_ptr>(batch, size_t(streams.count) + 1));
  }
  return 1;
}

void frame_sender::send_frame_end(uint32_t window, client_rect rect,
                                  const settings_snapshot& snapshot) {
  window_node* node = node_of(window);
  const int32_t count = node->stripes_in_frame;
  node->stripes_in_frame = 0;
  if (count != 0) {
    for (const auto& link : live_links()) {
      // The frame ends and the acknowledgement request leave together: one wake, one write.
      sb_ptr batch[4];
      const size_t n = make_frame_ends(*node, rect, count, snapshot, batch);
      batch[n] = make_ack_request(*node, snapshot);
      link->enqueue_batch(std::span<sb_ptr>(batch, n + 1));
    }
  }
  ++node->frame;
}

void frame_sender::fan_out_frame(std::span<captured_stripe> stripes, uint32_t window,
                                 client_rect rect, const settings_snapshot& snapshot) {
  window_node* node = node_of(window);
  const receiver_table links = live_links();
  if (links.empty()) {
    for (captured_stripe& s : stripes) {
      if (s.free_pixels) s.free_pixels(s.pixels);
    }
    node->stripes_in_frame = 0;
    ++node->frame;
    return;
  }
  std::vector<std::shared_ptr<pixel_carrier>> carriers;
  std::vector<captured_stripe*> carried;  // the stripes whose carrier could be made
  carriers.reserve(stripes.size());
  carried.reserve(stripes.size());
  for (captured_stripe& s : stripes) {
    if (auto carrier = carry_stripe(s, *node)) {
      carriers.push_back(std::move(carrier));
      carried.push_back(&s);
    }
  }
  if (carriers.size() > 1) {
    const auto siblings = std::make_shared<const std::vector<std::weak_ptr<pixel_carrier>>>(
        carriers.begin(), carriers.end());
    for (const auto& carrier : carriers) carrier->frame_stripes = siblings;
  }
  const int32_t count = node->stripes_in_frame;
  node->stripes_in_frame = 0;
  const stream_set streams = streams_of(snapshot, m_options.enable_tu);
  std::vector<sb_ptr> batch;
  for (const auto& link : links) {
    batch.clear();
    batch.resize(carried.size() * size_t(streams.count) + 5);
    size_t n = 0;
    if (sb_ptr geometry = geometry_if_unknown(*link, *node)) batch[n++] = std::move(geometry);
    for (size_t i = 0; i < carried.size(); ++i) {
      append_stripe_messages(*carried[i], *node, carriers[i], streams, &batch[n]);
      n += size_t(streams.count);
    }
    if (count != 0) {
      n += make_frame_ends(*node, rect, count, snapshot, &batch[n]);
      batch[n++] = make_ack_request(*node, snapshot);
    }
    link->enqueue_batch(std::span<sb_ptr>(batch.data(), n));
  }
  ++node->frame;
}

void frame_sender::send_window_hidden(uint32_t window) {
  window_node* node = node_of(window);
  for (const auto& link : live_links()) {
    if (!link->knows_geometry(node->id)) continue;  // it has shown nothing of the window
    auto m = std::make_unique<sb>();
    m->header.window = int32_t(window);
    m->header.type = JRT_VISIBLE_REGION;
    m->header.frame = node->frame;  // the next frame's: it shows the window again
    m->header.length = sizeof kNoBoxes;
    m->payload = kNoBoxes;
    link->note_hidden(node->id, true);
    // No node: neither frame skipping nor a full queue passes it over with the window's frames.
    link->enqueue_main(std::move(m));
  }
}

void frame_sender::send_window_shown(uint32_t window, client_rect rect) {
  window_node* node = node_of(window);
  std::shared_ptr<const void> payload;
  for (const auto& link : live_links()) {
    if (!link->note_hidden(node->id, false)) continue;
    if (!payload) {
      const jrt_region_box whole{box_side(rect.x), box_side(int64_t(rect.x) + rect.w),
                                 box_side(rect.y), box_side(int64_t(rect.y) + rect.h)};
      payload = std::make_shared<const std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE>>(
          jrt_region_of_one_box(whole));
    }
    auto m = std::make_unique<sb>();
    m->header.window = int32_t(window);
    m->header.type = JRT_VISIBLE_REGION;
    m->header.frame = node->frame;  // the frame that shows it again
    m->header.length = int32_t(JRT_REGION_ONE_BOX_SIZE);
    m->payload = payload.get();
    m->payload_owner = payload;
    // As the word that it showed nothing: passed over by neither skipping nor a full queue.
    link->enqueue_main(std::move(m));
  }
}

bool frame_sender::spoil_frame(uint32_t window, const settings_snapshot& snapshot) {
  // Streams 1 and 2 keep a window's newest frame whatever the main stream skips.
  if (streams_of(snapshot, m_options.enable_tu).count != 1) return false;
  window_node* node = node_of(window);
  if (node->stripes_in_frame != 0) return false;
  const receiver_table links = live_links();
  if (links.empty()) return false;
  for (const auto& link : links) {
    if (!link->skips_next_frame(node->id)) return false;
  }
  for (const auto& link : links) link->spoil_next_frame(node->id);
  ++node->frame;
  m_frames_spoiled.fetch_add(1, std::memory_order_relaxed);
  return true;
}

size_t frame_sender::make_frame_ends(window_node& node, client_rect rect, int32_t count,
                                     const settings_snapshot& snapshot, sb_ptr* out) {
  const stream_set streams = streams_of(snapshot, m_options.enable_tu);
  for (int i = 0; i < streams.count; ++i) {
    auto m = std::make_unique<sb>();
    m->header.window = int32_t(node.window);
    m->header.type = JRT_FRAME_END;
    m->header.x = rect.x;
    m->header.y = rect.y;
    m->header.w = rect.w;
    m->header.h = rect.h;
    m->header.frame = node.frame;
    m->header.count = count;
    m->stream = streams.ids[i];
    m->node = &node;
    m->has_snapshot = true;
    m->snapshot = snapshot;
    out[i] = std::move(m);
  }
  return size_t(streams.count);
}

sb_ptr frame_sender::make_ack_request(window_node& node, const settings_snapshot& snapshot) {
  auto m = std::make_unique<sb>();
  m->header.window = int32_t(node.window);
  m->header.type = JRT_ACK;
  m->header.frame = node.frame;
  m->header.length = JRT_ACK_PAYLOAD_SIZE;
  m->payload = kAckPayload;
  m->node = &node;
  m->has_snapshot = true;
  m->snapshot = snapshot;
  return m;
}
