// The painter's queue (painter_queue.h): placing packets, the choice of the next turn by the
// rules of painter_rules.h, skipping and receive blocking. Its bound accounting and the ending of
// a session are in painter_sessions.cpp.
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
#include "platform/clock.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter_queue.h"
#include "receiver/engine/session_bound.h"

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

}  // namespace

painter_queue::painter_queue(const painter_settings& settings)
    : m_settings(settings),
      m_run_on_ticks(int64_t(std::max(settings.run_on_us, 0)) *
                     zyk::platform::kTicksPerSecond / 1000000) {
  m_lanes.reserve(kSlots + 1);  // sessions seldom outnumber the slots; more only reallocates
  for (int i = 0; i < kSlots; ++i) {
    m_slot_window[i] = nullptr;  // free
    m_slot_age[i] = i;
    m_slot_main_frame[i] = 0;
  }
}

painter_queue::~painter_queue() {
  std::lock_guard<Mutex> hold(m_lock);
  for (painter_lane& lane : m_lanes) {
    while (dp* packet = unlink_head(lane.queue)) dp_release(packet);
  }
  while (dp* packet = unlink_head(m_quit_queue)) dp_release(packet);
  for (int s = 0; s < kSlots; ++s) {
    empty_queue(m_tu_queues[s], 1);
    empty_queue(m_update_queues[s], 2);
  }
}

void painter_queue::set_quit() {
  {
    std::lock_guard<Mutex> hold(m_lock);
    m_quit.store(1, std::memory_order_release);
  }
  m_work.notify_all();
  m_blocking.notify_all();
}

// ---- Slots and stream queues (lock held) ---------------------------------------------

dp_queue& painter_queue::stream_queue(int slot, int stream) {
  return stream == 1 ? m_tu_queues[slot] : m_update_queues[slot];
}

int32_t& painter_queue::stream_frame_count(int stream) {
  return stream == 1 ? m_tu_frames : m_update_frames;
}

void painter_queue::empty_queue(dp_queue& q, int stream) {
  while (dp* packet = unlink_and_uncount(q)) dp_release(packet);
  stream_frame_count(stream) -= q.frames;
  q.frames = 0;
  q.taken = 0;
}

void painter_queue::recount_streams() {
  m_tu_frames = m_update_frames = 0;
  for (int s = 0; s < kSlots; ++s) {
    m_tu_queues[s].taken = m_update_queues[s].taken = 0;
    m_tu_frames += m_tu_queues[s].frames;
    m_update_frames += m_update_queues[s].frames;
  }
}

// Slots go out in the order 0..31, then are reassigned in the order they were first given out,
// whether or not they were used since.
int painter_queue::assign_slot(wndw* w) {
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

// A session with work besides the one asking (painter_returning_charge).
bool painter_queue::another_busy() {
  for (const painter_lane& lane : m_lanes) {
    if (what_to_take(lane) != lane_take::none) return true;
  }
  return false;
}

painter_lane* painter_queue::find_lane(const window_table* table) {
  for (painter_lane& lane : m_lanes) {
    if (lane.table == table) return &lane;
  }
  return nullptr;
}

painter_lane& painter_queue::lane_of(const window_table* table) {
  if (painter_lane* lane = find_lane(table)) return *lane;
  m_lanes.push_back(painter_lane{
      table, {},
      painter_returning_charge(INT64_MIN, m_served_floor, m_run_on_ticks, another_busy())});
  return m_lanes.back();
}

// The session's secondary queue to take from: one whose frame is begun, else one with a complete
// frame, stream 1 before stream 2 (lock held).
dp_queue* painter_queue::secondary_of(const window_table* table, int* stream) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int st = 1; st <= 2; ++st) {
      for (int s = 0; s < kSlots; ++s) {
        if (!m_slot_window[s] || m_slot_window[s]->table != table) continue;
        dp_queue& q = stream_queue(s, st);
        if (pass == 0 ? q.taken > 0 && q.head : q.frames > 0) {
          *stream = st;
          return &q;
        }
      }
    }
  }
  return nullptr;
}

lane_take painter_queue::what_to_take(const painter_lane& lane) {
  const dp_queue* secondary = nullptr;
  if (m_tu_frames != 0 || m_update_frames != 0 || lane.secondary_begun) {
    int stream = 0;
    secondary = secondary_of(lane.table, &stream);
  }
  const dp* main = lane.queue.head;
  const bool ack_after = main && main->type == DP_ACK && secondary && secondary->head &&
                         secondary->head->arrival < main->arrival;
  return painter_lane_take(main != nullptr, lane.queue.taken > 0, secondary != nullptr, ack_after);
}

bool painter_queue::ready() {
  if (m_quit_queue.head) return true;
  for (const painter_lane& lane : m_lanes) {
    if (what_to_take(lane) != lane_take::none) return true;
  }
  return false;
}

bool painter_queue::main_in_progress() const {
  for (const painter_lane& lane : m_lanes) {
    if (lane.queue.taken > 0) return true;
  }
  return false;
}

dp* painter_queue::unlink_and_uncount(dp_queue& q) {
  dp* packet = unlink_head(q);
  if (packet) uncount_queued(packet);
  return packet;
}

// ---- Queueing ------------------------------------------------------------------------------

void painter_queue::enqueue(dp* packet) {
  if (!packet->origin && packet->wndw) packet->origin = packet->wndw->table;
  const window_table* const packet_origin = packet->origin;  // the packet may be gone on return
  bool wake = false;
  bool block = false;
  int64_t seen = 0;
  dp* refused = nullptr;
  window_table* end = nullptr;
  std::vector<dp*> dropped;
  {
    std::lock_guard<Mutex> hold(m_lock);
    const bool was_ready = ready();
    window_table* table = packet->origin;
    const bound_verdict verdict =
        table ? painter_bound_verdict(make_room(table, dp_held_bytes(packet), dropped),
                                      dp_droppable(packet))
              : bound_verdict::accept;
    if (verdict != bound_verdict::accept) {
      // Nothing older of the session is left to drop: the packet itself goes, and with a packet
      // the session cannot do without, the session.
      receiver_refusals().packets_over_bound.fetch_add(1, std::memory_order_relaxed);
      refused = packet;
      end = verdict == bound_verdict::end_session ? table : nullptr;
    } else if (packet->stream != 0) {
      refused = place_secondary(packet);
    } else {
      place_main(packet, block);
    }
    wake = (!was_ready && ready()) || m_holding_back;
    if (block) {
      seen = lane_of(table).frame_ends_taken;
      ++m_blocked;
    }
  }
  if (end) receiver_end_session(end, "it holds more than its bound in small packets");
  if (refused) dp_release(refused);
  for (dp* p : dropped) dp_release(p);
  if (wake) m_work.notify_one();
  if (block) wait_unblocked(packet_origin, seen);
}

// A secondary stream's packet joins its window's queue of that stream, which holds one frame: a
// later frame replaces it, and a frame the main stream has moved past is refused.
dp* painter_queue::place_secondary(dp* packet) {
  // A secondary frame end for a window that never sent pixels: nothing to paint or end.
  if (!packet->wndw) return packet;
  const int slot = assign_slot(packet->wndw);
  dp_queue& q = stream_queue(slot, packet->stream);
  switch (painter_secondary_place(m_slot_main_frame[slot], !q.head, q.head ? q.head->frame : 0,
                                  packet->frame)) {
    case secondary_place::refuse:
      empty_queue(q, packet->stream);
      return packet;
    case secondary_place::replace:
      empty_queue(q, packet->stream);
      break;
    case secondary_place::append:
      break;
  }
  // Its turns are its session's: the lane is made now if the session has no main-stream work.
  painter_lane& lane = lane_of(packet->origin);
  if (what_to_take(lane) == lane_take::none) {
    lane.served =
        painter_returning_charge(lane.served, m_served_floor, m_run_on_ticks, another_busy());
  }
  packet->arrival = ++lane.arrivals;
  count_queued(packet);
  append(q, packet);
  if (packet->type == DP_FRAME_END) {
    ++q.frames;
    ++stream_frame_count(packet->stream);
  }
  return nullptr;
}

void painter_queue::place_main(dp* packet, bool& block) {
  wndw* w = packet->wndw;
  // A UDP tile does not tell that the main stream moved on: a forged frame number would drop the
  // TCP copy of every frame below it.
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
    painter_lane& lane = lane_of(packet->origin);
    if (what_to_take(lane) == lane_take::none) {
      lane.served =
          painter_returning_charge(lane.served, m_served_floor, m_run_on_ticks, another_busy());
    }
    packet->arrival = ++lane.arrivals;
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

// Released by a frame end of its own session: a light session's frames, taken often, would
// otherwise let a heavy session queue until its bound.
void painter_queue::wait_unblocked(const window_table* origin, int64_t seen) {
  m_blocking.notify_all();
  const bool say = m_settings.verbose || m_settings.block_verbose;
  if (say) vlog.always("receive blocking\n");
  {
    std::unique_lock<Mutex> hold(m_lock);
    m_blocking.wait(hold, [&] {
      const painter_lane* lane = find_lane(origin);
      return !lane || lane->frame_ends_taken != seen || quitting();
    });
    --m_blocked;
  }
  m_blocking.notify_all();
  if (say) vlog.always("receive unblocking\n");
}

// ---- Taking --------------------------------------------------------------------------------

dp* painter_queue::take_from(dp_queue& q) {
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

dp* painter_queue::take_from_stream(painter_lane& lane) {
  int stream = 0;
  dp_queue* q = secondary_of(lane.table, &stream);
  if (!q) return nullptr;
  dp* packet = take_from(*q);
  if (packet && packet->type == DP_FRAME_END) --stream_frame_count(stream);
  lane.secondary_begun = q->taken > 0;
  return packet;
}

bool painter_queue::stalled() const {
  return main_in_progress() && (m_tu_frames != 0 || m_update_frames != 0);
}

// A main-stream frame stopped half way and only secondary frames wait: give the frame up. Returns
// the window whose unfinished secondary frame restarts (its patches are dropped by the caller,
// outside the lock).
wndw* painter_queue::abandon_stalled_frame() {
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

// The lanes as the rules see them, in m_choice (lock held).
void painter_queue::describe_lanes() {
  const int64_t now = zyk::platform::monotonic_ticks();
  m_choice.resize(m_lanes.size());
  for (size_t i = 0; i < m_lanes.size(); ++i) {
    const painter_lane& lane = m_lanes[i];
    const lane_take next = what_to_take(lane);
    const dp* head = lane.queue.head;
    m_choice[i].served = lane.served;
    m_choice[i].ready = next != lane_take::none;
    // A secondary frame begun is complete in its queue: it runs on as a main-stream frame does.
    m_choice[i].frame_open = (lane.queue.taken > 0 && head) || lane.secondary_begun;
    m_choice[i].behind = next == lane_take::main && head && head->wndw &&
                         head->wndw->frames_queued >= m_settings.block_threshold;
    m_choice[i].recent =
        lane.last_turn_end != INT64_MIN && now - lane.last_turn_end < m_run_on_ticks;
  }
}

// The next packet by the rules: the session painter_pick_lane chooses, its main stream or its
// secondary frame as painter_lane_take says; the quit packet once no session has work (lock
// held).
dp* painter_queue::choose() {
  describe_lanes();
  const int chosen =
      painter_pick_lane(m_choice.data(), int(m_choice.size()), m_last_lane, m_run_on_ticks);
  if (chosen >= 0) {
    painter_lane& lane = m_lanes[size_t(chosen)];
    m_last_lane = chosen;
    m_served_floor = std::max(m_served_floor, lane.served);
    return what_to_take(lane) == lane_take::main ? take_from(lane.queue) : take_from_stream(lane);
  }
  if (m_quit_queue.head) return take_from(m_quit_queue);
  return nullptr;
}

// Waits while painter_holds_back says so, a band's budget at most (lock held by `hold`); true
// when it waited.
bool painter_queue::hold_back(std::unique_lock<Mutex>& hold) {
  // It waits for another session: with one lane there is none, and a stripe's turn costs no
  // look at the lanes or the clock.
  if (m_settings.turn_budget_us <= 0 || m_lanes.size() < 2) return false;
  const auto holds = [this] {
    describe_lanes();
    return !quitting() && painter_holds_back(m_choice.data(), int(m_choice.size()));
  };
  if (!holds()) return false;
  m_holding_back = true;
  m_work.wait_for(hold, std::chrono::microseconds(m_settings.turn_budget_us),
                  [&] { return !holds(); });
  m_holding_back = false;
  return true;
}

painter_turn painter_queue::take(bool in_flight) {
  bool unblock = false;
  bool held_back = false;
  painter_turn turn;
  {
    std::unique_lock<Mutex> hold(m_lock);
    while (!turn) {
      if (quitting()) return {};
      if (!ready()) {
        const bool woken = m_work.wait_for(hold, std::chrono::milliseconds(kStallMs),
                                           [&] { return ready() || quitting(); });
        if (!woken && stalled()) {
          if (wndw* w = abandon_stalled_frame()) {
            // In flight, so that its session cannot free it before the turn is finished.
            turn.restart = w;
            turn.origin = w->table;
            m_in_flight.push_back(turn.origin);
          }
        }
        continue;
      }
      if (!held_back) {
        held_back = true;
        if (hold_back(hold)) continue;  // the lanes may have changed meanwhile
      }
      dp* packet = choose();
      if (!packet) continue;
      if (skipped(packet)) {
        dp_release(packet);
        continue;
      }
      if (packet->type == DP_FRAME_END && packet->stream == 0 && !m_settings.disable_block) {
        if (painter_lane* lane = find_lane(packet->origin)) ++lane->frame_ends_taken;
        unblock = m_blocked > 0;
      }
      turn.packet = packet;
      turn.origin = packet->origin;
      turn.behind = packet->wndw && packet->wndw->frames_queued >= m_settings.block_threshold;
      if (in_flight) m_in_flight.push_back(turn.origin);
    }
  }
  if (unblock) m_blocking.notify_all();
  return turn;
}

// Frame accounting and secondary-stream skipping of a packet just taken (lock held). True
// when the packet is dropped by a skip in progress.
bool painter_queue::skipped(dp* packet) {
  wndw* w = packet->wndw;
  const bool frame_end = packet->type == DP_FRAME_END;
  if (frame_end && packet->stream == 0 && w) --w->frames_queued;
  if (packet->stream == 0 || m_settings.disable_skip || !w) return false;
  int32_t run = 0;
  if (w->skip_state == jrt_skip_state::normal && frame_end &&
      w->frames_queued > m_settings.skip_threshold) {
    // Never more frames than the main stream has waiting.
    run = jrt_skip_count(w->frames_queued, m_settings.skip_fraction, 0.0,
                         m_settings.skip_intercept, w->frames_queued);
    if (m_settings.skip_verbose) vlog.always("skipping %d frames\n", run);
  }
  return !jrt_skip_step(w->skip_state, w->skip_count, frame_end, run);
}

void painter_queue::finish(const painter_turn& turn, int64_t ticks, dp* rest) {
  bool wake = false;
  {
    std::lock_guard<Mutex> hold(m_lock);
    const auto in = std::find(m_in_flight.begin(), m_in_flight.end(), turn.origin);
    if (in != m_in_flight.end()) m_in_flight.erase(in);
    painter_lane* lane = find_lane(turn.origin);
    if (lane) {
      lane->served += painter_turn_charge(ticks, turn.behind);
      lane->last_turn_end = zyk::platform::monotonic_ticks();
    }
    if (rest && (lane || !turn.origin)) {
      const bool was_ready = ready();
      if (put_back(rest, lane ? lane : &lane_of(nullptr))) {
        wake = !was_ready;
        rest = nullptr;
      }
    }
  }
  if (rest) dp_release(rest);
  if (wake) m_work.notify_one();
  m_turn_done.notify_all();
}

// Back at the head of its queue: the session's later packets still come after it. The lane of a
// session that was dropped meanwhile is gone, and the rest with it; so is the rest of a secondary
// frame whose queue moved on. False when it is not taken back (lock held).
bool painter_queue::put_back(dp* rest, painter_lane* lane) {
  dp_queue* q = &lane->queue;
  if (rest->stream != 0) {
    q = nullptr;
    for (int s = 0; s < kSlots && !q; ++s) {
      dp_queue& sq = stream_queue(s, rest->stream);
      if (m_slot_window[s] == rest->wndw && m_slot_main_frame[s] <= rest->frame &&
          (!sq.head || sq.head->frame == rest->frame)) {
        q = &sq;
      }
    }
    if (!q) return false;
    lane->secondary_begun = true;
  }
  count_queued(rest);
  rest->prev = nullptr;
  rest->next = q->head;
  (q->head ? q->head->prev : q->tail) = rest;
  q->head = rest;
  return true;
}

// ---- Views -----------------------------------------------------------------------------------

int32_t painter_queue::main_frames() {
  std::lock_guard<Mutex> hold(m_lock);
  int32_t n = m_quit_queue.frames;
  for (const painter_lane& lane : m_lanes) n += lane.queue.frames;
  return n;
}

int32_t painter_queue::stream_frames(int stream) {
  std::lock_guard<Mutex> hold(m_lock);
  return stream_frame_count(stream);
}

int32_t painter_queue::queued_in_slot(int slot, int stream) {
  std::lock_guard<Mutex> hold(m_lock);
  int32_t n = 0;
  for (const dp* p = stream_queue(slot, stream).head; p; p = p->next) ++n;
  return n;
}

wndw* painter_queue::slot_owner(int slot) {
  std::lock_guard<Mutex> hold(m_lock);
  return m_slot_window[slot];
}

bool painter_queue::holding_back() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_holding_back;
}

int32_t painter_queue::frames_queued_of(const wndw* w) {
  std::lock_guard<Mutex> hold(m_lock);
  return w->frames_queued;
}

int32_t painter_queue::queued_packets() {
  std::lock_guard<Mutex> hold(m_lock);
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

bool painter_queue::idle() {
  std::lock_guard<Mutex> hold(m_lock);
  return !ready() && m_in_flight.empty();
}

bool painter_queue::wait_blocked(int n, long ms) {
  std::unique_lock<Mutex> hold(m_lock);
  return m_blocking.wait_for(hold, std::chrono::milliseconds(ms),
                                    [&] { return m_blocked == n; });
}
