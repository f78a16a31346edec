// The frame sender's fan-out: window nodes and their geometry, and every capture's stripes, frame
// ends and visible regions made into messages for each live receiver.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/log.h"
#include "jrt/libjrt/sender/frame_sender.h"

static const zyk::log vlog("jrt.sender.frame_sender");

namespace {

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

// A message of the window's, with what every kind of message sets; its maker adds the rest.
sb_ptr new_message(uint32_t window, int32_t type, int32_t frame, window_node* node) {
  auto m = std::make_unique<sb>();
  m->header.window = int32_t(window);
  m->header.type = type;
  m->header.frame = frame;
  m->node = node;
  return m;
}

// The window's visible region (length bytes of boxes, kept alive by owner when made for it) as
// of the frame given. It has no node: neither frame skipping nor a full queue passes it over with
// the window's frames.
sb_ptr region_message(uint32_t window, int32_t frame, const void* boxes, int32_t length,
                      std::shared_ptr<const void> owner = nullptr) {
  sb_ptr m = new_message(window, JRT_VISIBLE_REGION, frame, nullptr);
  m->header.length = length;
  m->payload = boxes;
  m->payload_owner = std::move(owner);
  return m;
}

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

// ---- Window nodes and geometry
// ---------------------------------------------------------------------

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
  sb_ptr m =
      new_message(node.window, JRT_WINDOW_GEOMETRY, node.frame, const_cast<window_node*>(&node));
  m->header.x = node.x;
  m->header.y = node.y;
  m->header.w = node.width;
  m->header.h = node.height;
  return m;
}

// A link admitted by another rendering thread after this window's geometry went out would get
// the window's pixels first: it is told the geometry ahead of them.
sb_ptr frame_sender::geometry_if_unknown(receiver_link& link, window_node& node) {
  if (link.knows_geometry(node.id)) return nullptr;
  std::lock_guard<Mutex> hold(m_nodes_lock);
  return make_geometry(node);
}

// ---- Fan-out
// -------------------------------------------------------------------------------------

namespace {

int32_t stripe_top(const captured_stripe& s, const window_node& node) {
  return node.height - s.bottom_row - s.rows;
}

// One message per stream of the stripe, for one receiver, appended to out.
void append_stripe_messages(const captured_stripe& s, window_node& node,
                            const std::shared_ptr<pixel_carrier>& carrier,
                            const stream_set& streams, sb_ptr* out) {
  const int32_t top = stripe_top(s, node);
  for (int i = 0; i < streams.count; ++i) {
    auto& m = out[i];
    m = new_message(s.window, JRT_STRIPE, node.frame, &node);
    m->header.length = s.width * 4 * s.rows;
    m->header.x = s.x;
    m->header.y = top;
    m->header.w = s.width;
    m->header.h = s.rows;
    m->header.count = JRT_PIXELS_COUNT_SECONDARY;
    m->stream = streams.ids[i];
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
    vlog.every_second().warn(__LINE__, "failed to allocate pixel carrier object; stripe dropped");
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
    link->note_hidden(node->id, true);
    // As of the next frame's number: the frame that shows the window again.
    link->enqueue_main(region_message(window, node->frame, kNoBoxes, sizeof kNoBoxes));
  }
}

namespace {

// A region of the whole client rectangle, kept alive by the messages that carry it.
std::shared_ptr<const std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE>> whole_region(client_rect rect) {
  const jrt_region_box whole{box_side(rect.x), box_side(int64_t(rect.x) + rect.w),
                             box_side(rect.y), box_side(int64_t(rect.y) + rect.h)};
  return std::make_shared<const std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE>>(
      jrt_region_of_one_box(whole));
}

bool same_rect(client_rect a, client_rect b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

}  // namespace

void frame_sender::send_window_shown(uint32_t window, client_rect rect) {
  window_node* node = node_of(window);
  std::shared_ptr<const std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE>> payload;
  for (const auto& link : live_links()) {
    if (!link->note_hidden(node->id, false)) continue;
    if (!payload) payload = whole_region(rect);
    // As of the frame that shows it again.
    link->enqueue_main(region_message(window, node->frame, payload->data(),
                                      int32_t(JRT_REGION_ONE_BOX_SIZE), payload));
    link->note_region_given(node->id);
  }
  if (payload) {
    node->region_given = true;
    node->region_rect = rect;
  }
}

void frame_sender::send_window_rect(uint32_t window, client_rect rect) {
  window_node* node = node_of(window);
  if (!node->region_given || same_rect(node->region_rect, rect)) return;
  node->region_rect = rect;
  std::shared_ptr<const std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE>> payload;
  for (const auto& link : live_links()) {
    if (!link->keeps_region(node->id)) continue;
    if (!payload) payload = whole_region(rect);
    // As of the frame at the new place or size.
    link->enqueue_main(region_message(window, node->frame, payload->data(),
                                      int32_t(JRT_REGION_ONE_BOX_SIZE), payload));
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
    sb_ptr m = new_message(node.window, JRT_FRAME_END, node.frame, &node);
    m->header.x = rect.x;
    m->header.y = rect.y;
    m->header.w = rect.w;
    m->header.h = rect.h;
    m->header.count = count;
    m->stream = streams.ids[i];
    m->has_snapshot = true;
    m->snapshot = snapshot;
    out[i] = std::move(m);
  }
  return size_t(streams.count);
}

sb_ptr frame_sender::make_ack_request(window_node& node, const settings_snapshot& snapshot) {
  sb_ptr m = new_message(node.window, JRT_ACK, node.frame, &node);
  m->header.length = JRT_ACK_PAYLOAD_SIZE;
  m->payload = kAckPayload;
  m->has_snapshot = true;
  m->snapshot = snapshot;
  return m;
}
