// The painter every session of the process shares: a queue (painter_queue) and a paint stage
// (paint_stage), joined by one hand-off. Producers (each session's TCP loop and UDP reader, and
// window creation under the session's table_lock) build packets here and queue them; the painter
// threads take a turn from the queue, have the stage do it and give the turn back.
#pragma once

#include <vector>

#include "platform/thread.h"
#include "receiver/engine/paint_stage.h"
#include "receiver/engine/painter_packets.h"
#include "receiver/engine/painter_queue.h"

class Jrt_painter {
 public:
  static constexpr int kSlots = painter_queue::kSlots;
  static constexpr long kStallMs = painter_queue::kStallMs;

  // Starts thread_count painter threads (the system runs one; tests drive the queues with none).
  explicit Jrt_painter(const painter_settings& settings, int thread_count = 1);
  // Stops the threads, releases every packet still queued.
  ~Jrt_painter();
  Jrt_painter(const Jrt_painter&) = delete;
  Jrt_painter& operator=(const Jrt_painter&) = delete;

  // Builders: each makes a packet and queues it with enqueue. `origin`: the session whose reader
  // queues a packet naming a window it does not know (w null).
  void new_window_packet(wndw* w);
  void quit_packet(wndw* w);
  void size_packet(wndw* w, int32_t frame, int32_t width, int32_t height);
  void geometry_packet(wndw* w, int32_t frame, int32_t x, int32_t y, int32_t width, int32_t height);
  void region_packet(wndw* w, int32_t frame, region_record* region);
  void ack_packet(wndw* w, int32_t frame, session_ref session, uint32_t window,
                  window_table* origin = nullptr);
  void pixels_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                     int32_t width, int32_t height, void* data, int32_t length, int32_t stream,
                     jrt_free_fn free_fn);
  void tiles_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                    int32_t width, int32_t height, int32_t mcus, void* data, int32_t length,
                    int32_t stream, jrt_free_fn free_fn, const tile_geometry& tile);
  void frame_end_packet(wndw* w, int32_t frame, int32_t count, int32_t x, int32_t y,
                        int32_t width, int32_t height, int32_t stream, int32_t mcus_missing = 0,
                        bool from_udp = false, window_table* origin = nullptr);

  void enqueue(dp* packet) { m_queue.enqueue(packet); }
  // The next packet to paint, waiting as long as needed; nullptr once the painter stops (tests
  // drive the queues with it).
  dp* next_packet();
  // Does what one packet stands for, every band of it, and releases it.
  void handle(dp* packet);
  // One turn: the next packet, or the next band of a large stripe, whose rest goes back to the
  // head of its session's lane; nothing is charged, so sessions with work alternate (tests drive
  // a painter without threads this way). False once the painter stops.
  bool paint_next();
  void paint_loop();

  // From a session thread when its session ends: drops every packet queued for the table's
  // windows and returns once no painter thread is handling one of them. The caller has stopped
  // queueing for the table; after this the painter never touches its records again.
  void drop_session(const window_table* table) { m_queue.drop_session(table); }

  bool quitting() const { return m_queue.quitting(); }
  const painter_settings& settings() const { return m_settings; }
  int64_t decode_failures() const { return m_stage.decode_failures(); }

  // Read-only views for tests and diagnostics.
  int32_t main_frames() { return m_queue.main_frames(); }
  int32_t stream_frames(int stream) { return m_queue.stream_frames(stream); }
  int32_t queued_in_slot(int slot, int stream) { return m_queue.queued_in_slot(slot, stream); }
  wndw* slot_owner(int slot) { return m_queue.slot_owner(slot); }
  int32_t frames_queued_of(const wndw* w) { return m_queue.frames_queued_of(w); }
  int32_t queued_packets() { return m_queue.queued_packets(); }
  // Nothing is ready to paint and no painter thread is handling a packet.
  bool idle() { return m_queue.idle(); }
  // Waits until exactly n producers are blocked; false when ms passed first.
  bool wait_blocked(int n, long ms) { return m_queue.wait_blocked(n, ms); }

 private:
  friend struct painter_queue_audit;  // the tests' check of the queue's counters

  void stop();
  // Does the turn and gives it back; ticks: what it cost, charged to its session.
  bool do_turn(const painter_turn& turn, bool charge);

  const painter_settings m_settings;
  painter_queue m_queue;
  paint_stage m_stage;
  std::vector<zyk::platform::Thread> m_threads;
};
