// The painter's queue: what every session's readers hand the painter, held until the paint stage
// takes it. One main queue (stream 0 and every packet that is not secondary-stream pixels) kept
// as one lane per session, and per window slot one queue for each secondary stream, holding one
// frame of one window at a time. It decides which packet goes next (sessions in turn by the
// painting time charged to them), skips secondary frames of a lagging window, blocks a producer
// whose window has too many frames queued, and keeps each session's queued bytes within its
// bound.
//
// Lock order: a session's table_lock, then the queue's lock. The lock is held by scope, never
// across a backend call, and every signal is given after it is released. A blocked producer holds
// no lock while it waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync.h"
#include "receiver/engine/painter_packets.h"
#include "receiver/engine/painter_rules.h"

// One session's share of the painter: its packets of the main queue, in the order queued, and
// the painting time charged to it, which its secondary frames are charged to too. The painter
// serves the session with work waiting that has been charged least (painter_pick_lane), so a
// session's backlog holds another session's next packet back by at most the turn being painted,
// and busy sessions share the painter's time evenly, but for a window holding a full backlog
// (painter_turn_charge).
struct painter_lane {
  const window_table* table = nullptr;  // nullptr: packets of no session's window
  dp_queue queue;
  // Painter ticks spent on the session's packets; raised when the lane gets work again
  // (painter_returning_charge).
  int64_t served = 0;
  bool secondary_begun = false;  // a secondary frame of the session is half taken
  // Main-stream frame ends of the session taken while blocking is on: what releases the
  // session's producer blocked in enqueue (another session's frames never do).
  int64_t frame_ends_taken = 0;
  int64_t arrivals = 0;  // packets the session queued, main and secondary
  int64_t last_turn_end = INT64_MIN;  // when a turn of the session last ended (ticks)
};

// What the queue hands the paint stage: a packet to do, or (packet null) a window whose stalled
// frame is to be restarted. Either way the stage gives the turn back with painter_queue::finish.
struct painter_turn {
  dp* packet = nullptr;
  wndw* restart = nullptr;
  const window_table* origin = nullptr;  // the session the turn is charged to
  bool behind = false;  // its window held as many frames as blocking allows (painter_turn_charge)
  explicit operator bool() const { return packet || restart; }
};

class painter_queue {
 public:
  static constexpr int kSlots = 32;
  // How long the painter waits for work before it looks at a stalled main-stream frame.
  static constexpr long kStallMs = 1000;

  explicit painter_queue(const painter_settings& settings);
  // Releases every packet still queued.
  ~painter_queue();
  painter_queue(const painter_queue&) = delete;
  painter_queue& operator=(const painter_queue&) = delete;

  // Queues the packet and wakes the painter. After a main-stream frame end that leaves its
  // window with more than the block threshold of frames queued, the caller blocks until the
  // painter takes a frame end of the caller's session (or drops the session, or stops).
  void enqueue(dp* packet);
  // The next turn, waiting as long as needed; empty once the queue stops. in_flight: the caller
  // does the turn and then calls finish, so that drop_session waits for it.
  painter_turn take(bool in_flight);
  // The paint stage finished a turn that took `ticks`; a stripe with bands left (`rest`) goes
  // back to the head of its queue.
  void finish(const painter_turn& turn, int64_t ticks, dp* rest);

  // Drops every packet queued for the table and returns once no turn of it is in flight.
  void drop_session(const window_table* table);

  void set_quit();
  bool quitting() const { return m_quit.load(std::memory_order_acquire) != 0; }
  const std::atomic<int32_t>& quit_flag() const { return m_quit; }

  // Read-only views for tests and diagnostics (take the lock).
  int32_t main_frames();
  int32_t stream_frames(int stream);
  int32_t queued_in_slot(int slot, int stream);
  wndw* slot_owner(int slot);
  int32_t frames_queued_of(const wndw* w);
  int32_t queued_packets();
  bool idle();
  bool wait_blocked(int n, long ms);
  bool holding_back();

 private:
  friend struct painter_queue_audit;  // the tests' check of the counters below

  int assign_slot(wndw* w);
  dp_queue& stream_queue(int slot, int stream);
  int32_t& stream_frame_count(int stream);
  void empty_queue(dp_queue& q, int stream);
  void recount_streams();
  dp* take_from(dp_queue& q);
  dp* take_from_stream(painter_lane& lane);
  dp_queue* secondary_of(const window_table* table, int* stream);
  lane_take what_to_take(const painter_lane& lane);
  bool main_in_progress() const;  // a lane's main-stream frame is half taken
  bool ready();
  painter_lane& lane_of(const window_table* table);
  bool another_busy();
  painter_lane* find_lane(const window_table* table);
  bool stalled() const;
  wndw* abandon_stalled_frame();
  void describe_lanes();
  bool hold_back(std::unique_lock<Mutex>& hold);
  dp* choose();
  bool skipped(dp* packet);
  // Places an accepted packet; returns a packet refused after all (released by the caller).
  dp* place_secondary(dp* packet);
  void place_main(dp* packet, bool& block);
  void wait_unblocked(const window_table* origin, int64_t seen);
  bool put_back(dp* rest, painter_lane* lane);

  // Queue accounting of a session's bound (lock held): a queued packet's bytes count in its
  // session's window_table::queued_bytes until it leaves the queues. unlink_and_uncount takes the
  // queue's head out of both.
  void count_queued(dp* packet);
  void uncount_queued(dp* packet);
  dp* unlink_and_uncount(dp_queue& q);
  bool make_room(window_table* table, int64_t bytes, std::vector<dp*>& dropped);

  const painter_settings m_settings;

  // The main queue, one lane per session (created by its first packet, removed when the session
  // is dropped), and the quit packet, taken once no lane has a packet left.
  std::vector<painter_lane> m_lanes;
  int m_last_lane = -1;        // the lane served last
  int64_t m_served_floor = 0;  // the least `served` of a lane when it was chosen, never lowered
  int64_t m_run_on_ticks;      // how far a session's open frame may run on past the others
  std::vector<lane_state> m_choice;  // the lanes as painter_pick_lane sees them
  dp_queue m_quit_queue;
  dp_queue m_tu_queues[kSlots];
  dp_queue m_update_queues[kSlots];
  Mutex m_lock;
  std::condition_variable_any m_work;     // ready() or quitting() became true, or a packet came
                                          // while the painter holds back (painter_holds_back)
  std::condition_variable_any m_blocking; // a main-stream frame end was taken, m_blocked changed,
                                          // a session was dropped, or quitting
  std::condition_variable_any m_turn_done;  // a turn in flight was finished
  int32_t m_blocked = 0;           // producers waiting in enqueue
  bool m_holding_back = false;     // take waits for a session painted just now
  // Tables whose turns the paint stage is doing right now (one entry per turn).
  std::vector<const window_table*> m_in_flight;
  wndw* m_slot_window[kSlots];
  int32_t m_slot_age[kSlots];
  int32_t m_slot_main_frame[kSlots];
  int32_t m_tu_frames = 0;
  int32_t m_update_frames = 0;
  std::atomic<int32_t> m_quit{0};
};
