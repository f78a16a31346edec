// The painter's queues: one main queue (stream 0 and every packet that is not secondary-stream
// pixels), and per window slot one queue for each secondary stream, holding one frame of one
// window at a time. Also the choice of the next packet, skipping and receive blocking.
#include <cmath>
#include <cstdio>
#include <new>

#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/painter.h"

painter_settings painter_settings::from_config() {
  painter_settings s;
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

Jrt_painter::Jrt_painter(const painter_settings& settings, int thread_count)
    : m_settings(settings) {
  for (int i = 0; i < kSlots; ++i) {
    m_slot_window[i] = nullptr;  // free
    m_slot_age[i] = i;
    m_slot_main_frame[i] = 0;
  }
  start(thread_count);
}

Jrt_painter::~Jrt_painter() {
  stop();
  std::fputs("destroyed Jrt_painter\n", stderr);
  m_queue_lock.lock();
  while (dp* packet = unlink_head(m_main_queue)) release_packet(packet);
  for (int s = 0; s < kSlots; ++s) {
    empty_queue(m_tu_queues[s], 1);
    empty_queue(m_update_queues[s], 2);
  }
  m_queue_lock.unlock();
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

void Jrt_painter::stop() {
  if (m_threads.empty()) {
    m_quit.store(1, std::memory_order_release);
    return;
  }
  quit_packet(nullptr);
  for (zyk::platform::Thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
  m_threads.clear();
}

// ---- Builders ------------------------------------------------------------------------------

namespace {

dp* make_packet(int32_t type, wndw* w, int32_t frame, int32_t stream = 0) {
  dp* packet = new (std::nothrow) dp;
  if (!packet) {
    std::fputs("HBQ: memory allocation fails\n", stderr);
    return nullptr;
  }
  packet->type = type;
  packet->wndw = w;
  packet->frame = frame;
  packet->stream = stream;
  return packet;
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
  dp* p = make_packet(DP_PIXELS, w, frame, stream);
  if (!p) {
    if (data && free_fn) free_fn(data);
    return;
  }
  p->u.p.codec_param = codec_param;
  p->u.p.length = length;
  p->u.p.x = x;
  p->u.p.y = y;
  p->u.p.w = width;
  p->u.p.h = height;
  p->u.p.p = data;
  p->u.p.mcus = 0;
  p->u.p.free_fn = free_fn;
  enqueue(p);
}

void Jrt_painter::tiles_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t mcus, void* data,
                               int32_t length, int32_t stream, jrt_free_fn free_fn,
                               const tile_geometry& tile) {
  dp* p = make_packet(DP_PIXELS, w, frame, stream);
  if (!p) {
    if (data && free_fn) free_fn(data);
    return;
  }
  p->is_tiles = 1;
  p->u.p.codec_param = codec_param;
  p->u.p.length = length;
  p->u.p.x = x;
  p->u.p.y = y;
  p->u.p.w = width;
  p->u.p.h = height;
  p->u.p.p = data;
  p->u.p.mcus = mcus;
  p->u.p.free_fn = free_fn;
  p->tile = tile;
  enqueue(p);
}

void Jrt_painter::frame_end_packet(wndw* w, int32_t frame, int32_t count, int32_t x, int32_t y,
                                   int32_t width, int32_t height, int32_t stream) {
  if (dp* p = make_packet(DP_FRAME_END, w, frame, stream)) {
    p->u.eof = {x, y, width, height, count};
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
  while (dp* packet = unlink_head(q)) release_packet(packet);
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

// ---- Queueing ------------------------------------------------------------------------------

void Jrt_painter::enqueue(dp* packet) {
  bool block = false;
  m_queue_lock.lock();
  if (packet->stream != 0) {
    if (!packet->wndw) {
      // A secondary frame end for a window that never sent pixels: nothing to paint or end.
      m_queue_lock.unlock();
      release_packet(packet);
      return;
    }
    const int slot = assign_slot(packet->wndw);
    dp_queue& q = stream_queue(slot, packet->stream);
    if (m_slot_main_frame[slot] > packet->frame) {
      // The main stream has already moved past this frame.
      empty_queue(q, packet->stream);
      release_packet(packet);
    } else {
      if (q.head && q.head->frame < packet->frame) empty_queue(q, packet->stream);
      const bool frame_end = packet->type == DP_FRAME_END;
      append(q, packet);
      if (frame_end) {
        ++q.frames;
        ++stream_frame_count(packet->stream);
      }
    }
  } else {
    wndw* w = packet->wndw;
    if (packet->type == DP_PIXELS && w) {
      const int slot = assign_slot(w);
      m_slot_main_frame[slot] = packet->frame;
      for (int stream = 1; stream <= 2; ++stream) {
        dp_queue& q = stream_queue(slot, stream);
        if (q.head && q.head->frame < packet->frame) empty_queue(q, stream);
      }
    }
    const bool frame_end = packet->type == DP_FRAME_END;
    append(m_main_queue, packet);
    if (frame_end) {
      ++m_main_queue.frames;
      if (w) {
        ++w->frames_queued;
        block = !m_settings.disable_block && w->frames_queued > m_settings.block_threshold;
      }
    }
  }
  m_work_event.signal();
  if (block) m_block_lock.lock();
  m_queue_lock.unlock();
  if (!block) return;

  const bool say = m_settings.verbose || m_settings.block_verbose;
  if (say) std::fputs("receive blocking\n", stderr);
  m_block_lock.unlock();
  m_unblock_event.wait();
  m_block_lock.lock();
  if (say) std::fputs("receive unblocking\n", stderr);
  m_block_lock.unlock();
}

// ---- Taking --------------------------------------------------------------------------------

dp* Jrt_painter::take_from(dp_queue& q) {
  dp* packet = unlink_head(q);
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
  return (m_tu_frames != 0 || m_update_frames != 0) && m_main_queue.taken == 0;
}

// A main-stream frame stopped half way and only secondary frames wait: give the frame up.
void Jrt_painter::abandon_stalled_frame() {
  m_main_queue.frames = 0;
  m_main_queue.taken = 0;
  const int stream = m_tu_frames ? 1 : 2;
  for (int s = 0; s < kSlots; ++s) {
    const dp* head = stream_queue(s, stream).head;
    if (!head) continue;
    if (wndw* w = head->wndw) {
      w->udp_in_progress.store(0, std::memory_order_relaxed);
      w->patches_painted = 0;
      if (auto drop = receiver_window_backend().DropPatches) drop(w);
    }
    break;
  }
}

dp* Jrt_painter::next_packet() {
  m_queue_lock.lock();
  for (;;) {
    while (!m_main_queue.head && !secondary_ready()) {
      const bool woken = m_work_event.wait_unlocked(m_queue_lock, kStallMs);
      if (!woken && !m_main_queue.head && m_main_queue.taken > 0 &&
          (m_tu_frames != 0 || m_update_frames != 0)) {
        abandon_stalled_frame();
      }
    }
    dp* packet = nullptr;
    if (m_main_queue.head) {
      packet = take_from(m_main_queue);
    } else if (m_tu_frames > 0) {
      packet = take_from_stream(1);
    } else if (m_update_frames > 0) {
      packet = take_from_stream(2);
    }
    if (!packet) continue;

    wndw* w = packet->wndw;
    if (packet->type == DP_FRAME_END && packet->stream == 0 && w) --w->frames_queued;

    if (packet->stream != 0 && !m_settings.disable_skip && w) {
      if (w->skip_state == 1) {
        if (packet->type == DP_FRAME_END && --w->skip_count <= 0) w->skip_state = 2;
        release_packet(packet);
        continue;
      }
      if (w->skip_state == 2) {
        w->skip_state = 0;
      } else if (packet->type == DP_FRAME_END && w->frames_queued > m_settings.skip_threshold) {
        const double wanted =
            w->frames_queued * m_settings.skip_fraction + m_settings.skip_intercept;
        int64_t count = std::isfinite(wanted) ? int64_t(std::trunc(wanted)) : w->frames_queued;
        if (count > w->frames_queued) count = w->frames_queued;
        if (count < 1) count = 1;
        w->skip_state = 1;
        w->skip_count = int32_t(count);
        if (m_settings.skip_verbose) std::fprintf(stderr, "skipping %d frames\n", w->skip_count);
      }
    }

    if (!m_settings.disable_block && packet->type == DP_FRAME_END) {
      m_block_lock.lock();
      m_unblock_event.signal();
      m_block_lock.unlock();
    }
    m_queue_lock.unlock();
    return packet;
  }
}

// ---- Views -----------------------------------------------------------------------------------

int32_t Jrt_painter::main_frames() {
  m_queue_lock.lock();
  const int32_t n = m_main_queue.frames;
  m_queue_lock.unlock();
  return n;
}

int32_t Jrt_painter::stream_frames(int stream) {
  m_queue_lock.lock();
  const int32_t n = stream_frame_count(stream);
  m_queue_lock.unlock();
  return n;
}

int32_t Jrt_painter::queued_in_slot(int slot, int stream) {
  m_queue_lock.lock();
  int32_t n = 0;
  for (const dp* p = stream_queue(slot, stream).head; p; p = p->next) ++n;
  m_queue_lock.unlock();
  return n;
}

wndw* Jrt_painter::slot_owner(int slot) {
  m_queue_lock.lock();
  wndw* w = m_slot_window[slot];
  m_queue_lock.unlock();
  return w;
}

int32_t Jrt_painter::frames_queued_of(const wndw* w) {
  m_queue_lock.lock();
  const int32_t n = w->frames_queued;
  m_queue_lock.unlock();
  return n;
}
