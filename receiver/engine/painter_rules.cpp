/*
 * Pure decision helpers for the painter: each function maps plain values to a choice and keeps no
 * state between calls. The queue builds lane_state entries and calls painter_pick_lane and
 * painter_holds_back to pick or delay a turn, charging sessions through painter_turn_charge and
 * painter_returning_charge, while the paint stage sizes bands with band_rows_within and feeds
 * painting_estimate its measurements.
 */
#include "receiver/engine/painter_rules.h"

#include <algorithm>

int painter_pick_lane(const lane_state* lanes, int count, int last, int64_t run_on) {
  if (count <= 0) return -1;
  const bool had_last = last >= 0 && last < count;
  // With no valid last lane, scanning starts at lane 0 and no run-on applies.
  if (!had_last) last = count - 1;
  int best = -1;
  int64_t least_other = INT64_MAX;
  for (int k = 1; k <= count; ++k) {
    const int i = (last + k) % count;
    if (!lanes[i].ready) continue;
    if (i != last) least_other = std::min(least_other, lanes[i].served);
    // Strict less-than keeps the first lane found after last, so ties go round in lane order.
    if (best < 0 || lanes[i].served < lanes[best].served) best = i;
  }
  if (had_last && lanes[last].ready && lanes[last].frame_open &&
      (least_other == INT64_MAX || lanes[last].served < least_other + std::max<int64_t>(run_on, 0))) {
    return last;
  }
  return best;
}

bool painter_holds_back(const lane_state* lanes, int count) {
  bool backlog_ready = false, recent_idle = false;
  for (int i = 0; i < count; ++i) {
    if (lanes[i].ready) {
      if (!lanes[i].behind) return false;
      backlog_ready = true;
    } else if (lanes[i].recent) {
      recent_idle = true;
    }
  }
  return backlog_ready && recent_idle;
}

int64_t painter_returning_charge(int64_t served, int64_t floor, int64_t run_on,
                                 bool another_busy) {
  // Example: served 100, floor 900, run_on 300 gives 600 while another is busy, 900 otherwise.
  return std::max(served, another_busy ? floor - std::max<int64_t>(run_on, 0) : floor);
}

int64_t painter_turn_charge(int64_t ticks, bool behind) {
  const int64_t t = std::max<int64_t>(ticks, 0);
  return behind ? kBehindCharge * t : t;
}

lane_take painter_lane_take(bool main_queued, bool main_in_progress, bool secondary_ready,
                            bool ack_after_secondary) {
  const bool secondary_may = secondary_ready && !main_in_progress;
  if (main_queued && !(ack_after_secondary && secondary_may)) return lane_take::main;
  return secondary_may ? lane_take::secondary : lane_take::none;
}

int32_t band_rows(int32_t width) {
  // Example: width 1920 gives 4194304 / 7680 = 546 rows.
  return int32_t(std::max<int64_t>(1, kBandBytes / (4 * std::max<int64_t>(width, 1))));
}

int32_t band_rows_within(int32_t width, int64_t ticks_per_mpixel, int64_t budget_ticks) {
  const int32_t most = band_rows(width);
  if (ticks_per_mpixel <= 0 || budget_ticks <= 0) return most;
  const double pixels = double(budget_ticks) * 1e6 / double(ticks_per_mpixel);
  const double rows = pixels / double(std::max(width, 1));
  if (rows >= double(most)) return most;
  const int32_t least =
      int32_t(std::clamp<int64_t>(kLeastBandBytes / (4 * std::max<int64_t>(width, 1)), 1, most));
  return std::max(least, int32_t(rows));
}

int64_t painting_estimate(int64_t ticks_per_mpixel, int64_t pixels, int64_t ticks) {
  if (pixels <= 0 || ticks < 0) return ticks_per_mpixel;
  const int64_t measured = std::max<int64_t>(1, int64_t(double(ticks) * 1e6 / double(pixels)));
  if (ticks_per_mpixel <= 0) return measured;
  // Moves a quarter of the gap, truncated toward zero: estimate 1000 and measured 2000 give 1250.
  return ticks_per_mpixel + (measured - ticks_per_mpixel) / 4;
}

secondary_place painter_secondary_place(int32_t main_frame, bool queue_empty, int32_t queued_frame,
                                        int32_t frame) {
  // Equal frames are not refused: a packet of the main stream's current frame still queues.
  if (main_frame > frame) return secondary_place::refuse;
  if (!queue_empty && queued_frame < frame) return secondary_place::replace;
  return secondary_place::append;
}

bound_verdict painter_bound_verdict(bool fits, bool droppable) {
  if (fits) return bound_verdict::accept;
  return droppable ? bound_verdict::refuse : bound_verdict::end_session;
}
