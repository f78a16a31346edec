// The painter's owner: its threads, the builders of draw packets, and the turn that joins the
// queue and the paint stage.
#include "receiver/engine/painter.h"

#include <new>

#include "common/log.h"
#include "platform/clock.h"

// Runs the shared painter. The constructor starts threads that each loop taking a turn from the
// queue, having the paint stage do it, then giving it back to the queue with its cost and any
// unpainted rest. The builders allocate a draw packet, fill it and queue it; when allocation
// fails, the packet is lost and any owned data is freed. A quit packet is queued behind all other
// work, and the thread that takes it sets the queue's quit flag. next_packet and handle let a
// caller without threads take and paint packets itself.
static const zyk::log vlog("receiver.painter");

Jrt_painter::Jrt_painter(const painter_settings& settings, int thread_count)
    : m_settings(settings), m_queue(settings), m_stage(settings, m_queue.quit_flag()) {
  // A zero or negative count starts no thread, and stop then only sets the quit flag.
  m_threads.resize(size_t(thread_count > 0 ? thread_count : 0));
  for (zyk::platform::Thread& t : m_threads) {
    t.start([this] {
      paint_loop();
      return 0;
    });
  }
}

Jrt_painter::~Jrt_painter() {
  stop();
  vlog.always("destroyed Jrt_painter\n");
}

// The quit packet goes behind everything queued; the thread that takes it stops the queue, which
// wakes the others, which then stop instead of waiting for work.
void Jrt_painter::stop() {
  if (!m_threads.empty()) {
    dp* quit = new (std::nothrow) dp;
    if (quit) {
      quit->type = DP_QUIT;
      enqueue(quit);
    } else {
      // Without a quit packet, the flag is set at once, so take returns nothing and work still
      // queued is not painted first.
      m_queue.set_quit();
    }
    for (zyk::platform::Thread& t : m_threads) {
      if (t.joinable()) t.join();
    }
    m_threads.clear();
  }
  // Also reached with no threads, so every painter ends quitting, and take then returns an empty
  // turn.
  m_queue.set_quit();
}

// ---- The hand-off --------------------------------------------------------------------------

bool Jrt_painter::do_turn(const painter_turn& turn, bool charge) {
  // The clock is read only when the turn is charged; paint_next passes false, so its turns cost
  // their session nothing.
  const int64_t started = charge ? zyk::platform::monotonic_ticks() : 0;
  dp* rest = nullptr;
  if (turn.restart) {
    m_stage.restart_frame(turn.restart);
  } else if (turn.packet->type == DP_QUIT) {
    dp_release(turn.packet);
    m_queue.set_quit();
  } else if (m_stage.turn(turn.packet)) {
    // The stage keeps the packet when bands are left; finish puts it back at the head of its
    // queue, or releases it when its lane is gone.
    rest = turn.packet;
  }
  // Called after every kind of turn, restart and quit included, since take may have recorded the
  // turn's origin in flight.
  m_queue.finish(turn, charge ? zyk::platform::monotonic_ticks() - started : 0, rest);
  return true;
}

void Jrt_painter::paint_loop() {
  while (const painter_turn turn = m_queue.take(true)) do_turn(turn, true);
}

bool Jrt_painter::paint_next() {
  const painter_turn turn = m_queue.take(true);
  if (!turn) return false;
  return do_turn(turn, false);
}

dp* Jrt_painter::next_packet() {
  for (;;) {
    // With false, take records no packet in flight, but a restart turn is always recorded, so only
    // restarts need the finish below; an empty turn returns nullptr.
    const painter_turn turn = m_queue.take(false);
    if (!turn.restart) return turn.packet;
    m_stage.restart_frame(turn.restart);
    m_queue.finish(turn, 0, nullptr);
  }
}

void Jrt_painter::handle(dp* packet) {
  if (packet->type == DP_QUIT) {
    dp_release(packet);
    m_queue.set_quit();
    return;
  }
  // Every band is painted here in one call, with no other session's turn between them; the stage
  // releases the packet on its last band.
  while (m_stage.turn(packet)) {
  }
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
  // The fields follow the order of dp::u.p: codec_param, length, x, y, w, h, p, mcus, free_fn.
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
    // The packet would have owned the region; with no packet, it is deleted here.
    delete region;
    return;
  }
  p->u.vble.reg = region;
  enqueue(p);
}

void Jrt_painter::ack_packet(wndw* w, int32_t frame, session_ref session, uint32_t window,
                             window_table* origin) {
  if (dp* p = make_packet(DP_ACK, w, frame)) {
    p->origin = w ? w->table : origin;
    // Socket 0 stands for no session.
    p->u.ack.socket = session ? session->fd() : 0;
    p->u.ack.window = window;
    p->session = std::move(session);
    enqueue(p);
  }
}

void Jrt_painter::pixels_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                                int32_t width, int32_t height, void* data, int32_t length,
                                int32_t stream, jrt_free_fn free_fn) {
  // A stripe passes 0 MCUs.
  if (dp* p = make_pixels_packet(w, frame, stream, codec_param, x, y, width, height, 0, data,
                                 length, free_fn)) {
    // Large stripes are decoded here, on the producer's thread, before the packet is queued and
    // counted toward the session's bound.
    decode_ahead(p);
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
    decode_ahead(p);
    enqueue(p);
  }
}

void Jrt_painter::frame_end_packet(wndw* w, int32_t frame, int32_t count, int32_t x, int32_t y,
                                   int32_t width, int32_t height, int32_t stream,
                                   int32_t mcus_missing, bool from_udp, window_table* origin) {
  if (dp* p = make_packet(DP_FRAME_END, w, frame, stream)) {
    p->origin = w ? w->table : origin;
    p->u.eof = {x, y, width, height, count, mcus_missing};
    p->from_udp = from_udp ? 1 : 0;
    enqueue(p);
  }
}

