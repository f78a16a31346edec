#include "jrt/libjrt/sender/receiver_link.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "platform/clock.h"

static const zyk::log vlog("jrt.sender.receiver_link");

namespace {

// Frames of one window the main queue keeps, from the skip threshold: one more than the
// threshold, so that a receiver with the latency feature still reaches its skipping run, and
// never fewer than 3, since a non-interactive capture may have 3 frames queued before it waits
// (that mode holds the application back instead and must lose nothing).
constexpr int32_t kMinFramesKept = 3;
// Whatever the threshold is set to: a stalled receiver holds at most this many frames a window.
constexpr int32_t kMaxFramesKept = 8;

// The sender's run starts two frames short of the queue's share.
constexpr double kSkipBias = -2.0;
// A run is as long as the settings ask; the frames it would drop are never queued (the capture
// asks skips_next_frame), so a long run holds nothing.
constexpr int32_t kLongestSkipRun = INT32_MAX;

int32_t frames_kept_for(const skip_settings& skip) {
  const int64_t wanted = int64_t(skip.threshold) + 1;
  return int32_t(std::clamp<int64_t>(wanted, kMinFramesKept, kMaxFramesKept));
}

}  // namespace

receiver_link::receiver_link(int socket, const skip_settings& skip)
    : tcp_socket(socket), m_skip(skip), m_frames_kept(frames_kept_for(skip)) {}

receiver_link::~receiver_link() = default;

void receiver_link::mark_failed() {
  m_failed.store(true, std::memory_order_release);
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(m_main_lock);
    wake = take_waiter();
  }
  if (wake) wake_loop();
  std::lock_guard<Mutex> hold(m_ack_lock);
  m_ack_event.signal();
}

// ---- Producers ----------------------------------------------------------------------------------

void receiver_link::enqueue_main(sb_ptr m) { enqueue_batch(std::span<sb_ptr>(&m, 1)); }

void receiver_link::enqueue_secondary(sb_ptr m) { enqueue_batch(std::span<sb_ptr>(&m, 1)); }

// One lock and at most one wake for the whole batch: the loop takes all of it in one go instead
// of waking per message, and is woken only when it is actually waiting. Sequence numbers follow the batch's order, as if queued one by one.
void receiver_link::enqueue_batch(std::span<sb_ptr> batch) {
  int wait_entry = -1;
  bool wake = false;
  std::deque<sb_ptr> dropped;  // released after the lock, through the messages' one release path
  {
    std::lock_guard<std::mutex> hold(m_main_lock);
    if (retired()) return;  // released on the spot, like every message of a retired link
    for (sb_ptr& m : batch) {
      if (!m) continue;
      const int entry = m->entry();
      if (m->has_snapshot && m->snapshot.interact_mode == 0 && entry >= 0 &&
          m->stream == JRT_STREAM_MAIN) {
        wait_entry = entry;
      }
      m->header.seq = int32_t(m_next_seq++);
      if (m->stream == JRT_STREAM_MAIN) {
        push_main(std::move(m), dropped);
      } else {
        secondary_queue& q = m->stream == JRT_STREAM_TU ? m_tu : m_update;
        append_secondary(q, std::move(m));
      }
    }
    wake = take_waiter();
  }
  // Notified after the lock is released, so the woken loop does not block on it at once.
  if (wake) wake_loop();
  // Non-interactive mode holds the capture back; its own window decides (not window 0).
  if (wait_entry >= 0) wait_frames(wait_entry);
}

// Under m_main_lock.
void receiver_link::push_main(sb_ptr m, std::deque<sb_ptr>& dropped) {
  const int entry = m->entry();
  const bool frame_end = m->is_frame_end();
  const bool geometry = m->header.type == JRT_WINDOW_GEOMETRY;
  m_main.push_back(std::move(m));
  if (entry < 0) return;
  // Made here, so every later lookup of a queued message's window finds its counters.
  window_counters& w = counters_of(entry);
  if (geometry) w.geometry_queued = true;
  if (!frame_end) return;
  {
    std::lock_guard<Mutex> frames(m_frames_lock);
    ++outstanding_slot(entry);
  }
  if (++w.frame_ends_queued > m_frames_kept) drop_oldest_frame(entry, dropped);
}

// A resize happens once per new window per link; queuing a known window allocates nothing.
receiver_link::window_counters& receiver_link::counters_of(int entry) {
  if (size_t(entry) >= m_windows.size()) m_windows.resize(size_t(entry) + 1);
  return m_windows[size_t(entry)];
}

receiver_link::window_counters* receiver_link::find_counters(int entry) {
  return entry >= 0 && size_t(entry) < m_windows.size() ? &m_windows[size_t(entry)] : nullptr;
}

int32_t& receiver_link::outstanding_slot(int entry) {
  if (size_t(entry) >= m_frames_outstanding.size()) m_frames_outstanding.resize(size_t(entry) + 1);
  return m_frames_outstanding[size_t(entry)];
}

int32_t receiver_link::outstanding_of(int entry) const {
  return entry >= 0 && size_t(entry) < m_frames_outstanding.size()
             ? m_frames_outstanding[size_t(entry)]
             : 0;
}

void receiver_link::wait_frames(int entry) {
  std::unique_lock<Mutex> hold(m_frames_lock);
  m_frames_changed.wait(hold, [&] {
    return outstanding_of(entry) <= kMaxFramesAhead || retired();
  });
}

bool receiver_link::skips_next_frame(int entry) {
  std::lock_guard<std::mutex> hold(m_main_lock);
  const window_counters* w = find_counters(entry);
  return w && !retired() && w->skip == jrt_skip_state::skipping &&
         w->skip_lag > w->frame_ends_queued;
}

bool receiver_link::knows_geometry(int entry) {
  std::lock_guard<std::mutex> hold(m_main_lock);
  const window_counters* w = find_counters(entry);
  return w && w->geometry_queued;
}

bool receiver_link::note_hidden(int entry, bool hidden) {
  if (entry < 0) return false;
  std::lock_guard<std::mutex> hold(m_main_lock);
  window_counters& w = counters_of(entry);
  const bool before = w.hidden;
  w.hidden = hidden;
  if (hidden) w.region_given = false;
  return before;
}

void receiver_link::note_region_given(int entry) {
  if (entry < 0) return;
  std::lock_guard<std::mutex> hold(m_main_lock);
  counters_of(entry).region_given = true;
}

bool receiver_link::keeps_region(int entry) {
  std::lock_guard<std::mutex> hold(m_main_lock);
  const window_counters* w = find_counters(entry);
  return w && w->region_given;
}

void receiver_link::spoil_next_frame(int entry) {
  std::lock_guard<std::mutex> hold(m_main_lock);
  window_counters* w = find_counters(entry);
  if (!w || w->skip != jrt_skip_state::skipping || w->skip_lag <= w->frame_ends_queued) return;
  // As deliver_or_drop does at a skipped frame end.
  if (--w->skip_lag <= 0) w->skip = jrt_skip_state::resuming;
}

// Streams 1 and 2 keep per window at most one complete frame and the start of the next: when a
// second frame completes, the older one (everything of that window up to its first frame end)
// leaves the queue; other windows' messages stay in place.
void receiver_link::append_secondary(secondary_queue& q, sb_ptr m) {
  const int entry = m->entry();
  const bool frame_end = m->is_frame_end();
  q.messages.push_back(std::move(m));
  if (!frame_end || entry < 0) return;
  int32_t& count = counters_of(entry).*q.per_window;
  ++count;
  ++q.total_frame_ends;
  if (count < 2) return;
  for (auto it = q.messages.begin(); it != q.messages.end();) {
    if ((*it)->entry() != entry) {
      ++it;
      continue;
    }
    const bool was_frame_end = (*it)->is_frame_end();
    it = q.messages.erase(it);
    if (was_frame_end) break;
  }
  count = 1;
  --q.total_frame_ends;
}

// Everything of the window from the queue's head up to and including its first frame end: the
// oldest complete frame (with the geometry and acknowledgement request queued before it). Other
// windows' messages stay in place. A frame the loop has begun to send keeps its tail (the
// receiver would get a frame cut short) and the next frame goes instead.
void receiver_link::drop_oldest_frame(int entry, std::deque<sb_ptr>& dropped) {
  bool passing_current = m_windows[entry].frame_in_progress;
  for (auto it = m_main.begin(); it != m_main.end();) {
    if ((*it)->entry() != entry) {
      ++it;
      continue;
    }
    if (passing_current) {
      passing_current = !(*it)->is_frame_end();
      ++it;
      continue;
    }
    const bool was_frame_end = (*it)->is_frame_end();
    dropped.push_back(std::move(*it));
    it = m_main.erase(it);
    if (!was_frame_end) continue;
    --m_windows[entry].frame_ends_queued;
    ++m_frames_dropped;
    frame_dequeued(*dropped.back());
    break;
  }
}

// ---- Consumer -----------------------------------------------------------------------------------

void receiver_link::wake_loop() {
  if (m_wake) {
    m_wake();
  } else {
    m_main_changed.notify_one();
  }
}

bool receiver_link::park() {
  std::lock_guard<std::mutex> hold(m_main_lock);
  if (has_work() || failed()) return false;
  m_loop_waiting = true;
  return true;
}

bool receiver_link::take_waiter() {
  if (!m_loop_waiting || !(has_work() || failed())) return false;
  m_loop_waiting = false;
  return true;
}

bool receiver_link::has_work() const {
  if (!m_main.empty()) return true;
  return m_no_ack_outstanding.load(std::memory_order_acquire) &&
         (m_tu.total_frame_ends > 0 || m_update.total_frame_ends > 0);
}

sb_ptr receiver_link::take_next() {
  for (secondary_queue* q : {static_cast<secondary_queue*>(nullptr), &m_tu, &m_update}) {
    std::deque<sb_ptr>& from = q ? q->messages : m_main;
    if (from.empty()) continue;
    sb_ptr m = std::move(from.front());
    from.pop_front();
    const int entry = m->entry();
    if (q && m->is_frame_end() && entry >= 0) {
      --(m_windows[entry].*q->per_window);
      --q->total_frame_ends;
    }
    return m;
  }
  return nullptr;
}

void receiver_link::note_progress(const sb& m) {
  const int entry = m.entry();
  if (m.stream != JRT_STREAM_MAIN || entry < 0) return;
  if (m.is_frame_end()) {
    m_windows[entry].frame_in_progress = false;
  } else if (m.header.type == JRT_STRIPE) {
    m_windows[entry].frame_in_progress = true;
  }
}

void receiver_link::frame_dequeued(const sb& m) {
  const int entry = m.entry();
  if (entry < 0) return;
  std::lock_guard<Mutex> hold(m_frames_lock);
  --outstanding_slot(entry);
  m_frames_changed.notify_all();
}

// Frame skipping of the main stream: a lagging receiver that declares JRT_FEATURE_LATENCY, in
// interactive mode, has whole frames dropped, and at least one full frame is delivered between
// two skipping runs. True when m is to be delivered.
bool receiver_link::deliver_or_drop(sb& m) {
  const int entry = m.entry();
  if (m.stream != JRT_STREAM_MAIN || entry < 0) return true;
  window_counters& w = m_windows[entry];
  const bool frame_end = m.is_frame_end();
  const int32_t queued = w.frame_ends_queued;  // m included
  int32_t run = 0;
  if (w.skip == jrt_skip_state::normal && frame_end && has(JRT_FEATURE_LATENCY) &&
      m.has_snapshot && m.snapshot.interact_mode != 0 && queued > m_skip.threshold) {
    run = jrt_skip_count(queued, m_skip.fraction, kSkipBias, m_skip.intercept, kLongestSkipRun);
    if (m_skip.verbose) {
      vlog.always("%d: skipping updates for window %d skip=%d lag=%d\n", tcp_socket,
                  m.header.window, m.header.frame, run);
    }
  }
  const bool deliver = jrt_skip_step(w.skip, w.skip_lag, frame_end, run);
  if (frame_end) --w.frame_ends_queued;
  return deliver;
}

sb_ptr receiver_link::next_message() { return take_message(true); }

sb_ptr receiver_link::try_next_message() { return take_message(false); }

sb_ptr receiver_link::take_message(bool wait) {
  // Skipped messages are released after the lock: a carrier's last release runs the capture's
  // callback, which must not find this link locked.
  std::deque<sb_ptr> dropped;
  std::unique_lock<std::mutex> hold(m_main_lock);
  m_loop_waiting = false;  // the loop is looking: a producer need not wake it
  for (;;) {
    while (wait && !has_work() && !failed()) {
      m_loop_waiting = true;
      m_main_changed.wait(hold);
      m_loop_waiting = false;
    }
    if (failed() || !has_work()) return nullptr;
    sb_ptr m = take_next();
    note_progress(*m);
    if (m->stream == JRT_STREAM_MAIN && m->is_frame_end()) frame_dequeued(*m);
    if (deliver_or_drop(*m)) return m;
    dropped.push_back(std::move(m));
  }
}

void receiver_link::wait_ack_window() {
  std::lock_guard<Mutex> hold(m_ack_lock);
  while (m_acks_outstanding > kMaxFramesAhead && !failed()) {
    m_ack_event.wait_unlocked(m_ack_lock, kAckWaitMs);
  }
}

bool receiver_link::ack_window_full() {
  std::lock_guard<Mutex> hold(m_ack_lock);
  return m_acks_outstanding > kMaxFramesAhead && !failed();
}

void receiver_link::ack_sent() {
  std::lock_guard<Mutex> hold(m_ack_lock);
  // The stall clock runs from the request that found nothing outstanding.
  if (m_acks_outstanding == 0) m_last_ack_move_ns = zyk::platform::monotonic_ticks();
  ++m_acks_outstanding;
  m_no_ack_outstanding.store(m_acks_outstanding == 0, std::memory_order_release);
}

void receiver_link::ack_received() {
  {
    std::lock_guard<Mutex> hold(m_ack_lock);
    if (m_acks_outstanding > 0) --m_acks_outstanding;
    m_last_ack_move_ns = zyk::platform::monotonic_ticks();
    m_no_ack_outstanding.store(m_acks_outstanding == 0, std::memory_order_release);
    m_ack_event.signal();
  }
  // Separately: the loop re-examines its queues when streams 1 and 2 may now be served (no
  // request outstanding and a complete frame queued there); otherwise the answer changes nothing
  // the loop waits for.
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(m_main_lock);
    wake = take_waiter();
  }
  if (wake) wake_loop();
}

bool receiver_link::ack_stalled(int64_t now_ns, int64_t stall_ns) {
  std::lock_guard<Mutex> hold(m_ack_lock);
  return m_acks_outstanding > 0 && now_ns - m_last_ack_move_ns > stall_ns;
}

void receiver_link::retire() {
  std::deque<sb_ptr> released[3];
  {
    std::lock_guard<std::mutex> hold(m_main_lock);
    m_retired.store(true, std::memory_order_release);
    released[0].swap(m_main);
    released[1].swap(m_tu.messages);
    released[2].swap(m_update.messages);
    m_tu.total_frame_ends = m_update.total_frame_ends = 0;
    for (window_counters& w : m_windows) w = window_counters{};
  }
  for (auto& q : released) q.clear();
  {
    std::lock_guard<Mutex> hold(m_frames_lock);
    for (int32_t& n : m_frames_outstanding) n = 0;
    m_frames_changed.notify_all();
  }
  std::lock_guard<Mutex> hold(m_ack_lock);
  m_ack_event.signal();
}

// ---- Observers ----------------------------------------------------------------------------------

int32_t receiver_link::acks_outstanding() {
  std::lock_guard<Mutex> hold(m_ack_lock);
  return m_acks_outstanding;
}

int32_t receiver_link::frames_outstanding(int entry) {
  std::lock_guard<Mutex> hold(m_frames_lock);
  return outstanding_of(entry);
}

uint32_t receiver_link::next_sequence() {
  std::lock_guard<std::mutex> hold(m_main_lock);
  return m_next_seq;
}

receiver_link::queue_load receiver_link::queued() {
  std::lock_guard<std::mutex> hold(m_main_lock);
  queue_load load;
  for (const std::deque<sb_ptr>* q : {&m_main, &m_tu.messages, &m_update.messages}) {
    load.messages += q->size();
    for (const sb_ptr& m : *q) load.bytes += std::max(0, m->header.length);
  }
  return load;
}

int64_t receiver_link::frames_dropped() {
  std::lock_guard<std::mutex> hold(m_main_lock);
  return m_frames_dropped;
}
