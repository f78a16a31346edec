// Moves a window record's UDP fields into a udp_frame_state and back, for the UDP reader.
//
// Thread: the session's UDP reader, which owns these fields; the painter clears udp_in_progress
// and reads percent and mcus_remaining for acknowledgements, the TCP loop writes percent. So the
// store writes udp_in_progress only when the packet started a frame, and percent and
// mcus_remaining only when the packet evaluated them, never writing back a value another thread
// may have changed since the load.
#pragma once

#include "receiver/engine/udp_frames.h"
#include "receiver/engine/window.h"

inline udp_frame_state udp_state_load(const wndw& w) {
  udp_frame_state s;
  s.udp_frame = w.udp_frame;
  s.udp_tiles = w.udp_tiles;
  s.win_x = w.win_x;
  s.win_y = w.win_y;
  s.win_w = w.win_w;
  s.win_h = w.win_h;
  s.mcu_width = w.mcu_width;
  s.mcu_height = w.mcu_height;
  s.mcus_across = w.mcus_across;
  s.mcus_down = w.mcus_down;
  s.mcus_needed = w.mcus_needed;
  s.mcus_received = w.mcus_received;
  s.mcus_remaining = w.mcus_remaining.load(std::memory_order_relaxed);
  s.percent = w.percent.load(std::memory_order_relaxed);
  s.udp_in_progress = w.udp_in_progress.load(std::memory_order_relaxed) != 0;
  s.udp_frame_ended = w.udp_frame_ended;
  s.road_frame = w.tcp_frame.load(std::memory_order_relaxed);
  return s;
}

inline void udp_state_store(const udp_frame_state& s, const udp_frame_actions& done, wndw& w) {
  w.udp_frame = s.udp_frame;
  w.udp_tiles = s.udp_tiles;
  w.win_x = s.win_x;
  w.win_y = s.win_y;
  w.win_w = s.win_w;
  w.win_h = s.win_h;
  w.mcu_width = s.mcu_width;
  w.mcu_height = s.mcu_height;
  w.mcus_across = s.mcus_across;
  w.mcus_down = s.mcus_down;
  w.mcus_needed = s.mcus_needed;
  w.mcus_received = s.mcus_received;
  w.udp_frame_ended = s.udp_frame_ended;
  if (done.evaluated) {
    w.mcus_remaining.store(s.mcus_remaining, std::memory_order_relaxed);
    w.percent.store(s.percent, std::memory_order_relaxed);
  }
  if (done.new_frame) w.udp_in_progress.store(1, std::memory_order_relaxed);
}
