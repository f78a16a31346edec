#include "receiver/tests/painter_queue_audit.h"

#include <mutex>
#include <sstream>

namespace {

struct recount {
  std::ostringstream faults;
  std::map<const wndw*, int32_t> frame_ends;         // main stream, per window
  std::map<const window_table*, int64_t> held_bytes;  // per session

  // The queue's frame ends, after checking its links, its counts and each packet's bytes.
  int32_t walk(const dp_queue& q, const std::string& name, bool main) {
    int32_t ends = 0;
    const dp* previous = nullptr;
    for (const dp* p = q.head; p; previous = p, p = p->next) {
      if (p->prev != previous) faults << name << ": a packet's prev link is wrong; ";
      if (p->wndw) frame_ends[p->wndw];
      if (p->type == DP_FRAME_END) {
        ++ends;
        if (main && p->wndw) ++frame_ends[p->wndw];
      }
      if (p->held_table != p->origin) faults << name << ": a packet counted in another session; ";
      if (p->held_table) held_bytes[p->held_table] += p->held;
    }
    if (q.tail != previous) faults << name << ": the tail is not the last packet; ";
    if (q.frames != ends) faults << name << ": frames " << q.frames << ", frame ends " << ends << "; ";
    if (q.taken < 0) faults << name << ": taken " << q.taken << "; ";
    return ends;
  }
};

}  // namespace

std::string painter_queue_audit::check(painter_queue& queue, const std::vector<const wndw*>& windows,
                                       const std::map<const wndw*, int32_t>& by_hand,
                                       size_t in_flight) {
  std::lock_guard<Mutex> hold(queue.m_lock);
  recount r;
  for (const wndw* w : windows) r.frame_ends[w];
  for (const auto& [w, frames] : by_hand) r.frame_ends[w] += frames;
  for (size_t i = 0; i < queue.m_lanes.size(); ++i) {
    const painter_lane& lane = queue.m_lanes[i];
    r.walk(lane.queue, "lane " + std::to_string(i), true);
    if (lane.table) r.held_bytes[lane.table];
  }
  r.walk(queue.m_quit_queue, "quit queue", true);
  int32_t tu_frames = 0, update_frames = 0;
  for (int s = 0; s < painter_queue::kSlots; ++s) {
    tu_frames += r.walk(queue.m_tu_queues[s], "stream 1 of slot " + std::to_string(s), false);
    update_frames += r.walk(queue.m_update_queues[s], "stream 2 of slot " + std::to_string(s), false);
    if (queue.m_slot_window[s]) r.frame_ends[queue.m_slot_window[s]];
  }
  if (queue.m_tu_frames != tu_frames) {
    r.faults << "stream 1 frames " << queue.m_tu_frames << ", queued " << tu_frames << "; ";
  }
  if (queue.m_update_frames != update_frames) {
    r.faults << "stream 2 frames " << queue.m_update_frames << ", queued " << update_frames << "; ";
  }
  for (const auto& [w, ends] : r.frame_ends) {
    if (w->frames_queued != ends) {
      r.faults << "window " << w->appWindow << ": frames_queued " << w->frames_queued
               << ", main-stream frame ends queued " << ends << "; ";
    }
  }
  for (const auto& [table, bytes] : r.held_bytes) {
    const int64_t counted = table->queued_bytes.load(std::memory_order_relaxed);
    if (counted != bytes) r.faults << "a session's queued bytes " << counted << ", held " << bytes << "; ";
  }
  if (queue.m_in_flight.size() != in_flight) {
    r.faults << "turns in flight " << queue.m_in_flight.size() << ", expected " << in_flight << "; ";
  }
  return r.faults.str();
}
