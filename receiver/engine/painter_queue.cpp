// The painter's queues: one main queue (stream 0 and every packet that is not secondary-stream
// pixels) kept as one lane per session, and per window slot one queue for each secondary stream,
// holding one frame of one window at a time. Also the choice of the next packet (sessions served
// in turn by the time spent on them), skipping and receive blocking.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/frame_skip.h"
#include "jrt/libjrt/jrt_config.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"

static const zyk::log vlog("receiver.painter_queue");

painter_settings painter_settings::from_config() {
  painter_settings s;
  const auto config = jrt_config_now();
  const jrt_config_block& jrt_config = *config;
  s.disable_block = jrt_config.HBQ_DISABLE_BLOCK;
  s.block_threshold = jrt_config.HBQ_BLOCK_THRESHOLD;
  s.verbose = jrt_config.HBQ_VERBOSE;
  s.block_verbose = jrt_config.HBQ_BLOCK_VERBOSE;
  s.disable_skip = jrt_config.HBQ_DISABLE_SKIP;
  s.skip_threshold = jrt_config.HBQ_SKIP_THRESHOLD;
  s.skip_fraction = jrt_config.HBQ_SKIP_FRACTION;
  s.skip_intercept = jrt_config.HBQ_SKIP_INTERCEPT;
  s.skip_verbose = jrt_config.HBQ_SKIP_VERBOSE;
  s.decompress_in_receive_thread = jrt_config.HBQ_DECOMPRESS_IN_RECEIVE_THREAD;
  return s;
}

namespace {

void append(dp_queue& q, dp* packet) {
  packet->next = nullptr;
  packet->prev = q.tail;
  if (q.tail) {
    q.tail->next = packet;
  } else {
    q.head = packet;
  }
  q.tail = packet;
}

dp* unlink_head(dp_queue& q) {
  dp* packet = q.head;
  if (!packet) return nullptr;
  q.head = packet->next;
  if (q.head) {
    q.head->prev = nullptr;
  } else {
    q.tail = nullptr;
  }
  packet->next = packet->prev = nullptr;
  return packet;
}

// Releases a packet and whatever it still owns.
void release_packet(dp* packet) {
  if (packet->type == DP_PIXELS && packet->u.p.p && packet->u.p.free_fn) {
    packet->u.p.free_fn(packet->u.p.p);
  } else if (packet->type == DP_VISIBLE_REGION) {
    delete packet->u.vble.reg;
  }
  delete packet;
}

}  // namespace

int painter_next_lane(const painter_lane* lanes, int count, int last) {
  if (last < 0 || last >= count) last = count - 1;
  int best = -1;
  for (int k = 1; k <= count; ++k) {
    const int i = (last + k) % count;
    if (!lanes[i].queue.head) continue;
    if (best < 0 || lanes[i].served < lanes[best].served) best = i;
  }
  return best;
}

Jrt_painter::Jrt_painter(const painter_settings& settings, int thread_count)
    : m_settings(settings) {
  m_lanes.reserve(kSlots + 1);  // sessions seldom outnumber the slots; more only reallocates
  for (int i = 0; i < kSlots; ++i) {
    m_slot_window[i] = nullptr;  // free
    m_slot_age[i] = i;
    m_slot_main_frame[i] = 0;
  }
  start(thread_count);
}

Jrt_painter::~Jrt_painter() {
  stop();
  vlog.always("destroyed Jrt_painter\n");
  std::lock_guard<Mutex> hold(m_queue_lock);
  for (painter_lane& lane : m_lanes) {
    while (dp* packet = unlink_head(lane.queue)) release_packet(packet);
  }
  while (dp* packet = unlink_head(m_quit_queue)) release_packet(packet);
  for (int s = 0; s < kSlots; ++s) {
    empty_queue(m_tu_queues[s], 1);
    empty_queue(m_update_queues[s], 2);
  }
}

void Jrt_painter::start(int thread_count) {
  m_threads.resize(size_t(thread_count > 0 ? thread_count : 0));
  for (zyk::platform::Thread& t : m_threads) {
    t.start([this] {
      paint_loop();
      return 0;
    });
  }
}

// The quit packet goes behind everything queued; the thread that takes it wakes the others,
// which then stop instead of waiting for work.
void Jrt_painter::stop() {
  if (!m_threads.empty()) {
    dp* quit = new (std::nothrow) dp;
    if (quit) {
      quit->type = DP_QUIT;
      enqueue(quit);
    } else {
      set_quit();
    }
    for (zyk::platform::Thread& t : m_threads) {
      if (t.joinable()) t.join();
    }
    m_threads.clear();
  }
  set_quit();
}

void Jrt_painter::set_quit() {
  {
    std::lock_guard<Mutex> hold(m_queue_lock);
    m_quit.store(1, std::memory_order_release);
  }
  m_work.notify_all();
  m_unblocked.notify_all();
}

// ---- Builders ------------------------------------------------------------------------------

namespace {

dp* make_packet(int32_t type, wndw* w, int32_t frame, int32_t stream = 0) {
  dp* packet = new (std::nothrow) dp;
  if (!packet) {
    vlog.always("HBQ: memory allocation fails\n");
    return nullptr;
  }
  packet->type = type;
  packet->wndw = w;
  packet->frame = frame;
  packet->stream = stream;
  return packet;
}

// A stripe or tile packet owns data from here on: when none can be made, data is released.
dp* make_pixels_packet(wndw* w, int32_t frame, int32_t stream, int32_t codec_param, int32_t x,
                       int32_t y, int32_t width, int32_t height, int32_t mcus, void* data,
                       int32_t length, jrt_free_fn free_fn) {
  dp* p = make_packet(DP_PIXELS, w, frame, stream);
  if (!p) {
    if (data && free_fn) free_fn(data);
    return nullptr;
  }
  p->u.p = {codec_param, length, x, y, width, height, data, mcus, free_fn};
  return p;
}

}  // namespace

void Jrt_painter::new_window_packet(wndw* w) {
  if (dp* p = make_packet(DP_NEW_WINDOW, w, 0)) enqueue(p);
}

void Jrt_painter::quit_packet(wndw* w) {
  if (dp* p = make_packet(DP_QUIT, w, 0)) enqueue(p);
}

void Jrt_painter::size_packet(wndw* w, int32_t frame, int32_t width, int32_t height) {
  if (dp* p = make_packet(DP_SIZE, w, frame)) {
    p->u.geom = {0, 0, width, height};
    enqueue(p);
  }
}

void Jrt_painter::geometry_packet(wndw* w, int32_t frame, int32_t x, int32_t y, int32_t width,
                                  int32_t height) {
  if (dp* p = make_packet(DP_GEOMETRY, w, frame)) {
    p->u.geom = {x, y, width, height};
    enqueue(p);
  }
}

void Jrt_painter::region_packet(wndw* w, int32_t frame, region_record* region) {
  dp* p = make_packet(DP_VISIBLE_REGION, w, frame);
  if (!p) {
    delete region;
    return;
  }
  p->u.vble.reg = region;
  enqueue(p);
}

void Jrt_painter::ack_packet(wndw* w, int32_t frame, session_ref session, uint32_t window) {
  if (dp* p = make_packet(DP_ACK, w, frame)) {
    p->u.ack.socket = session ? session->fd() : 0;
    p->u.ack.window = window;
    p->session = std::move(session);
    enqueue(p);
  }
}

void Jrt_painter::pixels_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                                int32_t width, int32_t height, void* data, int32_t length,
                                int32_t stream, jrt_free_fn free_fn) {
  if (dp* p = make_pixels_packet(w, frame, stream, codec_param, x, y, width, height, 0, data,
                                 length, free_fn)) {
    enqueue(p);
  }
}

void Jrt_painter::tiles_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t mcus, void* data,
                               int32_t length, int32_t stream, jrt_free_fn free_fn,
                               const tile_geometry& tile) {
  if (dp* p = make_pixels_packet(w, frame, stream, codec_param, x, y, width, height, mcus, data,
                                 length, free_fn)) {
    p->is_tiles = 1;
    p->from_udp = mcus >= 0 ? 1 : 0;  // a tile that came over TCP carries -1
    p->tile = tile;
    enqueue(p);
  }
}

void Jrt_painter::frame_end_packet(wndw* w, int32_t frame, int32_t count, int32_t x, int32_t y,
                                   int32_t width, int32_t height, int32_t stream,
                                   int32_t mcus_missing, bool from_udp) {
  if (dp* p = make_packet(DP_FRAME_END, w, frame, stream)) {
    p->u.eof = {x, y, width, height, count, mcus_missing};
    p->from_udp = from_udp ? 1 : 0;
    enqueue(p);
  }
}

// ---- Slots and stream queues (queue_lock held) ---------------------------------------------

dp_queue& Jrt_painter::stream_queue(int slot, int stream) {
  return stream == 1 ? m_tu_queues[slot] : m_update_queues[slot];
}

int32_t& Jrt_painter::stream_frame_count(int stream) {
  return stream == 1 ? m_tu_frames : m_update_frames;
}

void Jrt_painter::empty_queue(dp_queue& q, int stream) {
  while (dp* packet = unlink_and_uncount(q)) release_packet(packet);
  stream_frame_count(stream) -= q.frames;
  q.frames = 0;
  q.taken = 0;
}

void Jrt_painter::recount_streams() {
  m_tu_frames = m_update_frames = 0;
  for (int s = 0; s < kSlots; ++s) {
    m_tu_queues[s].taken = m_update_queues[s].taken = 0;
    m_tu_frames += m_tu_queues[s].frames;
    m_update_frames += m_update_queues[s].frames;
  }
}

// Slots go out in the order 0..31, then are reassigned in the order they were first given out,
// whether or not they were used since.
int Jrt_painter::assign_slot(wndw* w) {
  for (int s = 0; s < kSlots; ++s) {
    if (m_slot_window[s] == w) return s;
  }
  int oldest = 0;
  for (int s = 1; s < kSlots; ++s) {
    if (m_slot_age[s] < m_slot_age[oldest]) oldest = s;
  }
  const bool reassigned = m_slot_window[oldest] != nullptr;
  m_slot_age[oldest] += kSlots;
  m_slot_window[oldest] = w;
  m_slot_main_frame[oldest] = 0;
  if (reassigned) {
    empty_queue(m_tu_queues[oldest], 1);
    empty_queue(m_update_queues[oldest], 2);
    recount_streams();
  }
  return oldest;
}

void Jrt_painter::drop_packet(dp* packet) { release_packet(packet); }

painter_lane* Jrt_painter::find_lane(const window_table* table) {
  for (painter_lane& lane : m_lanes) {
    if (lane.table == table) return &lane;
  }
  return nullptr;
}

painter_lane& Jrt_painter::lane_of(const window_table* table) {
  if (painter_lane* lane = find_lane(table)) return *lane;
  m_lanes.push_back(painter_lane{table, {}, m_served_floor});
  return m_lanes.back();
}

bool Jrt_painter::main_ready() const {
  for (const painter_lane& lane : m_lanes) {
    if (lane.queue.head) return true;
  }
  return false;
}

bool Jrt_painter::main_in_progress() const {
  for (const painter_lane& lane : m_lanes) {
    if (lane.queue.taken > 0) return true;
  }
  return false;
}

dp* Jrt_painter::unlink_and_uncount(dp_queue& q) {
  dp* packet = unlink_head(q);
  if (packet) uncount_queued(packet);
  return packet;
}

// ---- Queueing ------------------------------------------------------------------------------

void Jrt_painter::enqueue(dp* packet) {
  bool wake = false;
  bool block = false;
  int64_t seen = 0;
  dp* refused = nullptr;
  std::vector<dp*> dropped;
  {
    std::lock_guard<Mutex> hold_queues(m_queue_lock);
    const bool was_ready = ready();
    window_table* table = packet->wndw ? packet->wndw->table : nullptr;
    if (table && !make_room(table, dp_held_bytes(packet), dropped) && dp_droppable(packet)) {
      // Nothing older of the session is left to drop: the packet itself goes.
      receiver_refusals().packets_over_bound.fetch_add(1, std::memory_order_relaxed);
      refused = packet;
    } else if (packet->stream != 0) {
      if (!packet->wndw) {
        // A secondary frame end for a window that never sent pixels: nothing to paint or end.
        refused = packet;
      } else {
        const int slot = assign_slot(packet->wndw);
        dp_queue& q = stream_queue(slot, packet->stream);
        if (m_slot_main_frame[slot] > packet->frame) {
          // The main stream has already moved past this frame.
          empty_queue(q, packet->stream);
          refused = packet;
        } else {
          if (q.head && q.head->frame < packet->frame) empty_queue(q, packet->stream);
          count_queued(packet);
          append(q, packet);
          if (packet->type == DP_FRAME_END) {
            ++q.frames;
            ++stream_frame_count(packet->stream);
          }
        }
      }
    } else {
      wndw* w = packet->wndw;
      // A UDP tile does not tell that the main stream moved on: a forged frame number would drop
      // the TCP copy of every frame below it.
      if (packet->type == DP_PIXELS && w && !packet->from_udp) {
        const int slot = assign_slot(w);
        m_slot_main_frame[slot] = packet->frame;
        for (int stream = 1; stream <= 2; ++stream) {
          dp_queue& q = stream_queue(slot, stream);
          if (q.head && q.head->frame < packet->frame) empty_queue(q, stream);
        }
      }
      count_queued(packet);
      dp_queue* q = &m_quit_queue;
      if (packet->type != DP_QUIT) {
        painter_lane& lane = lane_of(w ? w->table : nullptr);
        if (!lane.queue.head) lane.served = std::max(lane.served, m_served_floor);
        q = &lane.queue;
      }
      append(*q, packet);
      if (packet->type == DP_FRAME_END) {
        ++q->frames;
        if (w) {
          ++w->frames_queued;
          block = !m_settings.disable_block && w->frames_queued > m_settings.block_threshold &&
                  !quitting();
        }
      }
    }
    wake = !was_ready && ready();
    seen = m_frame_ends_taken;
    if (block) ++m_blocked;
  }
  if (refused) release_packet(refused);
  for (dp* packet : dropped) release_packet(packet);
  if (wake) m_work.notify_one();
  if (!block) return;

  m_blocked_changed.notify_all();
  const bool say = m_settings.verbose || m_settings.block_verbose;
  if (say) vlog.always("receive blocking\n");
  {
    std::unique_lock<Mutex> hold(m_queue_lock);
    m_unblocked.wait(hold, [&] { return m_frame_ends_taken != seen || quitting(); });
    --m_blocked;
  }
  m_blocked_changed.notify_all();
  if (say) vlog.always("receive unblocking\n");
}

// ---- Taking --------------------------------------------------------------------------------

dp* Jrt_painter::take_from(dp_queue& q) {
  dp* packet = unlink_and_uncount(q);
  if (!packet) return nullptr;
  if (packet->type == DP_FRAME_END) {
    --q.frames;
    q.taken = 0;
  } else if (packet->type == DP_PIXELS) {
    ++q.taken;
  }
  return packet;
}

dp* Jrt_painter::take_from_stream(int stream) {
  dp_queue* chosen = nullptr;
  for (int s = 0; s < kSlots && !chosen; ++s) {
    if (stream_queue(s, stream).taken > 0 && stream_queue(s, stream).head) {
      chosen = &stream_queue(s, stream);
    }
  }
  for (int s = 0; s < kSlots && !chosen; ++s) {
    if (stream_queue(s, stream).frames > 0) chosen = &stream_queue(s, stream);
  }
  if (!chosen) return nullptr;
  dp* packet = take_from(*chosen);
  if (packet && packet->type == DP_FRAME_END) --stream_frame_count(stream);
  return packet;
}

// Secondary frames wait while a main-stream frame is in progress.
bool Jrt_painter::secondary_ready() const {
  return (m_tu_frames != 0 || m_update_frames != 0) && !main_in_progress();
}

bool Jrt_painter::stalled() const {
  return !main_ready() && main_in_progress() && (m_tu_frames != 0 || m_update_frames != 0);
}

// A main-stream frame stopped half way and only secondary frames wait: give the frame up. Returns
// the window whose unfinished secondary frame restarts (its patches are dropped by the caller,
// outside the lock).
wndw* Jrt_painter::abandon_stalled_frame() {
  for (painter_lane& lane : m_lanes) {
    lane.queue.frames = 0;
    lane.queue.taken = 0;
  }
  const int stream = m_tu_frames ? 1 : 2;
  for (int s = 0; s < kSlots; ++s) {
    if (const dp* head = stream_queue(s, stream).head) return head->wndw;
  }
  return nullptr;
}

namespace {

void restart_window_frame(wndw* w) {
  w->udp_in_progress.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<Mutex> hold(w->window_lock);
    w->patches_painted = 0;
  }
  if (auto drop = receiver_window_backend().DropPatches) drop(w);
}

}  // namespace

dp* Jrt_painter::next_packet() { return take_next(false); }

// in_flight: the caller handles the packet and then calls done_with, so that drop_session waits
// for it.
dp* Jrt_painter::take_next(bool in_flight) {
  bool unblock = false;
  dp* packet = nullptr;
  {
    std::unique_lock<Mutex> hold(m_queue_lock);
    for (;;) {
      if (quitting()) return nullptr;
      if (!ready()) {
        const bool woken = m_work.wait_for(hold, std::chrono::milliseconds(kStallMs),
                                           [&] { return ready() || quitting(); });
        if (!woken && stalled()) {
          if (wndw* w = abandon_stalled_frame()) {
            // Marked in flight so that its session cannot free it while the lock is released.
            m_in_flight.push_back(w->table);
            hold.unlock();
            restart_window_frame(w);
            hold.lock();
            m_in_flight.erase(std::find(m_in_flight.begin(), m_in_flight.end(), w->table));
            m_idle.notify_all();
          }
        }
        continue;
      }
      const int lane = painter_next_lane(m_lanes.data(), int(m_lanes.size()), m_last_lane);
      if (lane >= 0) {
        m_last_lane = lane;
        m_served_floor = std::max(m_served_floor, m_lanes[size_t(lane)].served);
        packet = take_from(m_lanes[size_t(lane)].queue);
      } else if (m_quit_queue.head) {
        packet = take_from(m_quit_queue);
      } else if (m_tu_frames > 0) {
        packet = take_from_stream(1);
      } else if (m_update_frames > 0) {
        packet = take_from_stream(2);
      }
      if (!packet) continue;
      if (skipped(packet)) {
        release_packet(packet);
        packet = nullptr;
        continue;
      }
      if (packet->type == DP_FRAME_END && packet->stream == 0 && !m_settings.disable_block) {
        ++m_frame_ends_taken;
        unblock = m_blocked > 0;
      }
      if (in_flight) m_in_flight.push_back(packet->wndw ? packet->wndw->table : nullptr);
      break;
    }
  }
  if (unblock) m_unblocked.notify_all();
  return packet;
}

// Frame accounting and secondary-stream skipping of a packet just taken (queue_lock held). True
// when the packet is dropped by a skip in progress.
bool Jrt_painter::skipped(dp* packet) {
  wndw* w = packet->wndw;
  if (packet->type == DP_FRAME_END && packet->stream == 0 && w) --w->frames_queued;
  if (packet->stream == 0 || m_settings.disable_skip || !w) return false;
  if (w->skip_state == jrt_skip_state::skipping) {
    if (packet->type == DP_FRAME_END && --w->skip_count <= 0) {
      w->skip_state = jrt_skip_state::resuming;
    }
    return true;
  }
  if (w->skip_state == jrt_skip_state::resuming) {
    w->skip_state = jrt_skip_state::normal;
  } else if (packet->type == DP_FRAME_END && w->frames_queued > m_settings.skip_threshold) {
    // Never more frames than the main stream has waiting.
    w->skip_state = jrt_skip_state::skipping;
    w->skip_count = jrt_skip_count(w->frames_queued, m_settings.skip_fraction, 0.0,
                                   m_settings.skip_intercept, w->frames_queued);
    if (m_settings.skip_verbose) vlog.always("skipping %d frames\n", w->skip_count);
  }
  return false;
}

void Jrt_painter::done_with(const window_table* table, int64_t ticks, dp* rest) {
  bool wake = false;
  {
    std::lock_guard<Mutex> hold_queues(m_queue_lock);
    m_in_flight.erase(std::find(m_in_flight.begin(), m_in_flight.end(), table));
    painter_lane* lane = find_lane(table);
    if (lane) lane->served += std::max<int64_t>(ticks, 0);
    if (rest && (lane || !table)) {
      // Back at the head: the session's later packets still come after it. The lane of a
      // session that was dropped meanwhile is gone, and the rest with it.
      painter_lane& l = lane ? *lane : lane_of(nullptr);
      const bool was_ready = ready();
      count_queued(rest);
      rest->prev = nullptr;
      rest->next = l.queue.head;
      (l.queue.head ? l.queue.head->prev : l.queue.tail) = rest;
      l.queue.head = rest;
      wake = !was_ready;
      rest = nullptr;
    }
  }
  if (rest) release_packet(rest);
  if (wake) m_work.notify_one();
  m_idle.notify_all();
}

// ---- Views -----------------------------------------------------------------------------------

int32_t Jrt_painter::main_frames() {
  std::lock_guard<Mutex> hold(m_queue_lock);
  int32_t n = m_quit_queue.frames;
  for (const painter_lane& lane : m_lanes) n += lane.queue.frames;
  return n;
}

int32_t Jrt_painter::stream_frames(int stream) {
  std::lock_guard<Mutex> hold(m_queue_lock);
  return stream_frame_count(stream);
}

int32_t Jrt_painter::queued_in_slot(int slot, int stream) {
  std::lock_guard<Mutex> hold(m_queue_lock);
  int32_t n = 0;
  for (const dp* p = stream_queue(slot, stream).head; p; p = p->next) ++n;
  return n;
}

wndw* Jrt_painter::slot_owner(int slot) {
  std::lock_guard<Mutex> hold(m_queue_lock);
  return m_slot_window[slot];
}

int32_t Jrt_painter::frames_queued_of(const wndw* w) {
  std::lock_guard<Mutex> hold(m_queue_lock);
  return w->frames_queued;
}

int32_t Jrt_painter::queued_packets() {
  std::lock_guard<Mutex> hold(m_queue_lock);
  int32_t n = 0;
  for (const painter_lane& lane : m_lanes) {
    for (const dp* p = lane.queue.head; p; p = p->next) ++n;
  }
  for (const dp* p = m_quit_queue.head; p; p = p->next) ++n;
  for (int s = 0; s < kSlots; ++s) {
    for (const dp* p = m_tu_queues[s].head; p; p = p->next) ++n;
    for (const dp* p = m_update_queues[s].head; p; p = p->next) ++n;
  }
  return n;
}

bool Jrt_painter::idle() {
  std::lock_guard<Mutex> hold(m_queue_lock);
  return !ready() && m_in_flight.empty();
}

bool Jrt_painter::wait_blocked(int n, long ms) {
  std::unique_lock<Mutex> hold(m_queue_lock);
  return m_blocked_changed.wait_for(hold, std::chrono::milliseconds(ms),
                                    [&] { return m_blocked == n; });
}
