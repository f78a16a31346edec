// What each session holds in the painter's queues: its packets count toward its bound (past it
// its oldest queued packets go), and they all go when the session ends.
#include <algorithm>
#include <mutex>
#include <vector>

#include "receiver/engine/diag.h"
#include "receiver/engine/painter_queue.h"
#include "receiver/engine/session_bound.h"

static const zyk::log vlog("receiver.painter_sessions");

// What a queued packet makes the process hold: the packet and what it owns, as the heap and the
// pools hold them (a pool's buffer may be twice the payload).
int64_t dp_held_bytes(const dp* packet) {
  int64_t bytes = heap_bytes(int64_t(sizeof(dp)));
  if (packet->type == DP_PIXELS && packet->u.p.p) {
    bytes += pixel_buffer_bytes(packet->u.p.p, packet->u.p.free_fn,
                                std::max(packet->u.p.length, 0));
  }
  if (packet->type == DP_VISIBLE_REGION && packet->u.vble.reg) {
    bytes += heap_bytes(int64_t(sizeof(region_record))) +
             heap_bytes(int64_t(packet->u.vble.reg->boxes.capacity() * sizeof(region_box)));
  }
  return bytes;
}

void dp_release(dp* packet) {
  if (packet->type == DP_PIXELS && packet->u.p.p && packet->u.p.free_fn) {
    packet->u.p.free_fn(packet->u.p.p);
  } else if (packet->type == DP_VISIBLE_REGION) {
    delete packet->u.vble.reg;
  }
  delete packet;
}

// Packets a session's bound may drop: what a frame end, an acknowledgement request or a new
// window needs is kept (they hold little, and the sender or the painter waits for them).
bool dp_droppable(const dp* packet) {
  return packet->type == DP_PIXELS || packet->type == DP_SIZE || packet->type == DP_GEOMETRY ||
         packet->type == DP_VISIBLE_REGION;
}

void painter_queue::count_queued(dp* packet) {
  window_table* table = packet->origin;
  if (!table) return;
  packet->held_table = table;
  packet->held = dp_held_bytes(packet);
  table->queued_bytes.fetch_add(packet->held, std::memory_order_relaxed);
  note_held(table);
}

void painter_queue::uncount_queued(dp* packet) {
  if (!packet->held_table) return;
  packet->held_table->queued_bytes.fetch_sub(packet->held, std::memory_order_relaxed);
  packet->held_table = nullptr;
  packet->held = 0;
}

// Drops what the table has queued, oldest first, until `bytes` more fit in its bound: its
// secondary frames (the copies of frames the main stream carries), then its main-stream packets.
// False when they still do not fit. Dropped packets go to `dropped`, released by the caller
// outside the lock.
bool painter_queue::make_room(window_table* table, int64_t bytes, std::vector<dp*>& dropped) {
  const auto fits = [&] { return table->held_bytes() + bytes <= kSessionHeldBytes; };
  if (fits()) return true;
  const size_t before = dropped.size();
  for (int s = 0; s < kSlots && !fits(); ++s) {
    if (!m_slot_window[s] || m_slot_window[s]->table != table) continue;
    for (int stream = 1; stream <= 2; ++stream) {
      dp_queue& q = stream_queue(s, stream);
      while (dp* packet = unlink_and_uncount(q)) dropped.push_back(packet);
      stream_frame_count(stream) -= q.frames;
      q.frames = q.taken = 0;
    }
  }
  painter_lane* lane = find_lane(table);
  for (dp* packet = lane ? lane->queue.head : nullptr; packet && !fits();) {
    dp* next = packet->next;
    if (packet->held_table == table && dp_droppable(packet)) {
      (packet->prev ? packet->prev->next : lane->queue.head) = next;
      (next ? next->prev : lane->queue.tail) = packet->prev;
      packet->prev = packet->next = nullptr;
      uncount_queued(packet);
      dropped.push_back(packet);
    }
    packet = next;
  }
  report_bound_drops(receiver_refusals().packets_over_bound, vlog.every_second(), __LINE__,
                     kSessionHeldBytes, int64_t(dropped.size() - before),
                     "of its oldest queued packets are");
  return fits();
}

// ---- Ending a session ----------------------------------------------------------------------

namespace {

bool belongs(const dp* packet, const window_table* table) {
  return packet->origin == table;
}

// Moves the main queue's packets of the table to `out`; each frame end leaves the counts of its
// queue and its window, as if taken.
void take_session_packets(dp_queue& q, const window_table* table, std::vector<dp*>& out) {
  for (dp* packet = q.head; packet;) {
    dp* next = packet->next;
    if (belongs(packet, table)) {
      (packet->prev ? packet->prev->next : q.head) = next;
      (next ? next->prev : q.tail) = packet->prev;
      packet->prev = packet->next = nullptr;
      if (packet->type == DP_FRAME_END) {
        --q.frames;
        if (packet->wndw) --packet->wndw->frames_queued;
      }
      out.push_back(packet);
    }
    packet = next;
  }
}

}  // namespace

void painter_queue::drop_session(const window_table* table) {
  if (!table) return;
  std::vector<dp*> dropped;
  {
    std::unique_lock<Mutex> hold(m_lock);
    for (size_t i = 0; i < m_lanes.size(); ++i) {
      if (m_lanes[i].table != table) continue;
      take_session_packets(m_lanes[i].queue, table, dropped);
      m_lanes.erase(m_lanes.begin() + std::ptrdiff_t(i));
      // The lane that took its place is the next in turn.
      if (m_last_lane >= int(i)) --m_last_lane;
      break;
    }
    for (int s = 0; s < kSlots; ++s) {
      if (!m_slot_window[s] || m_slot_window[s]->table != table) continue;
      for (dp_queue* q : {&m_tu_queues[s], &m_update_queues[s]}) {
        while (dp* packet = unlink_and_uncount(*q)) dropped.push_back(packet);
        q->frames = q->taken = 0;
      }
      m_slot_window[s] = nullptr;
    }
    for (dp* packet : dropped) uncount_queued(packet);
    recount_streams();
    m_turn_done.wait(hold, [&] {
      return std::find(m_in_flight.begin(), m_in_flight.end(), table) == m_in_flight.end();
    });
  }
  m_blocking.notify_all();  // a producer of the session blocked in enqueue goes on
  for (dp* packet : dropped) dp_release(packet);
}
