// A session's bound in the painter's queues: what its queued packets hold counts toward it, and
// past it its oldest queued packets go.
#include <algorithm>

#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"

// What a queued packet makes the process hold: the packet and what it owns.
int64_t dp_held_bytes(const dp* packet) {
  int64_t bytes = int64_t(sizeof(dp));
  if (packet->type == DP_PIXELS && packet->u.p.p) bytes += std::max(packet->u.p.length, 0);
  if (packet->type == DP_VISIBLE_REGION && packet->u.vble.reg) {
    bytes += int64_t(packet->u.vble.reg->boxes.size() * sizeof(region_box));
  }
  return bytes;
}

// Packets a session's bound may drop: what a frame end, an acknowledgement request or a new
// window needs is kept (they hold little, and the sender or the painter waits for them).
bool dp_droppable(const dp* packet) {
  return packet->type == DP_PIXELS || packet->type == DP_SIZE || packet->type == DP_GEOMETRY ||
         packet->type == DP_VISIBLE_REGION;
}

namespace {

rate_limited_warning g_bound_warning;

}  // namespace

void Jrt_painter::hold(dp* packet) {
  window_table* table = packet->wndw ? packet->wndw->table : nullptr;
  if (!table) return;
  packet->held_table = table;
  packet->held = dp_held_bytes(packet);
  table->queued_bytes.fetch_add(packet->held, std::memory_order_relaxed);
}

void Jrt_painter::unhold(dp* packet) {
  if (!packet->held_table) return;
  packet->held_table->queued_bytes.fetch_sub(packet->held, std::memory_order_relaxed);
  packet->held_table = nullptr;
  packet->held = 0;
}


// Drops what the table has queued, oldest first, until `bytes` more fit in its bound: its
// secondary frames (the copies of frames the main stream carries), then its main-stream packets.
// False when they still do not fit. Dropped packets go to `dropped`, released by the caller
// outside the lock.
bool Jrt_painter::make_room(window_table* table, int64_t bytes, std::vector<dp*>& dropped) {
  const auto fits = [&] { return table->held_bytes() + bytes <= kSessionHeldBytes; };
  if (fits()) return true;
  const size_t before = dropped.size();
  for (int s = 0; s < kSlots && !fits(); ++s) {
    if (!m_slot_window[s] || m_slot_window[s]->table != table) continue;
    for (int stream = 1; stream <= 2; ++stream) {
      dp_queue& q = stream_queue(s, stream);
      while (dp* packet = unlink_held(q)) dropped.push_back(packet);
      stream_frame_count(stream) -= q.frames;
      q.frames = q.taken = 0;
    }
  }
  for (dp* packet = m_main_queue.head; packet && !fits();) {
    dp* next = packet->next;
    if (packet->held_table == table && dp_droppable(packet)) {
      (packet->prev ? packet->prev->next : m_main_queue.head) = next;
      (next ? next->prev : m_main_queue.tail) = packet->prev;
      packet->prev = packet->next = nullptr;
      unhold(packet);
      dropped.push_back(packet);
    }
    packet = next;
  }
  const int64_t n = int64_t(dropped.size() - before);
  if (n > 0) {
    receiver_refusals().packets_over_bound.fetch_add(n, std::memory_order_relaxed);
    g_bound_warning.warn(__FILE__, __LINE__,
                         "HBQ: a sender's session holds %lld MiB: its %lld oldest queued packets "
                         "are dropped",
                         static_cast<long long>(kSessionHeldBytes >> 20),
                         static_cast<long long>(n));
  }
  return fits();
}

