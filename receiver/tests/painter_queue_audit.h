// A check of the painter queue's counters for the queue tests: each count the queue keeps in step
// by hand (a lane's and a stream queue's frames and taken counts, the stream totals, each
// window's frames_queued, each session's queued bytes, the turns in flight) recomputed from what
// the queues hold and compared. Built into the test programs only: it reads the queue's private
// state under its lock, as a friend.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "receiver/engine/painter.h"
#include "receiver/engine/painter_queue.h"

struct painter_queue_audit {
  // Empty when every count agrees with the queues, else what does not. windows: windows to check
  // besides those the queues name (one whose last frame end was taken may be named by none);
  // by_hand: frames a test put in a window's frames_queued itself, as a backlog;
  // in_flight: the turns the caller has taken and not finished.
  static std::string check(painter_queue& queue, const std::vector<const wndw*>& windows = {},
                           const std::map<const wndw*, int32_t>& by_hand = {},
                           size_t in_flight = 0);
  static std::string check(Jrt_painter& painter, const std::vector<const wndw*>& windows = {},
                           const std::map<const wndw*, int32_t>& by_hand = {},
                           size_t in_flight = 0) {
    return check(painter.m_queue, windows, by_hand, in_flight);
  }
};
