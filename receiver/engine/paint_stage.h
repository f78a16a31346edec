// The paint stage: does what a packet taken from the painter's queue stands for. It decodes
// stripes and tiles, paints them through the window backend, counts what each window has
// painted, swaps complete frames and answers acknowledgement requests. It holds no packet between
// turns: a stripe with bands left goes back to the queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "receiver/engine/painter_packets.h"

class paint_stage {
 public:
  // quit: set once the painter stops (a swap then no longer reaches the backend).
  paint_stage(const painter_settings& settings, const std::atomic<int32_t>& quit);
  paint_stage(const paint_stage&) = delete;
  paint_stage& operator=(const paint_stage&) = delete;

  // Does one turn of the packet (a whole packet, or the next band of a large stripe); true when
  // bands of it are left (the packet is kept), else it is released.
  bool turn(dp* packet);
  // The window's main-stream frame stalled half way: its unfinished frame starts again.
  void restart_frame(wndw* w);

  // Ends the window's current frame (window_lock held).
  void swap(wndw* w);
  void change_geometry(wndw* w, int32_t width, int32_t height);
  void acknowledge(const dp* packet);

  // Stripes and tiles dropped because they failed to decode.
  int64_t decode_failures() const { return m_decode_failures.load(std::memory_order_relaxed); }

 private:
  bool quitting() const { return m_quit.load(std::memory_order_acquire) != 0; }
  bool handle_packet(dp* packet);
  bool paint_pixels(dp* packet);
  bool paint_band(dp* packet);
  bool paint_rows(dp* packet);
  template <class Fill>
  bool paint_next_band(dp* packet, Fill fill);
  // Rows of the packet's next band: what fits the turn budget at the painting time measured.
  int32_t next_band_rows(const dp* packet) const;
  // A band of `pixels` begun at `started` is done: the estimate of painting time follows it.
  void measured(int64_t pixels, int64_t started);
  void decode_failed(wndw* w, int32_t width, int32_t height);
  void paint_tile(dp* packet);
  void frame_end(dp* packet);
  int paint_patch(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                  void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile);
  // Hands the packet's decoded pixels to the backend, the reservation given back first; false
  // when the packet has none.
  bool paint_decoded(dp* packet, decode_reservation& room, int32_t mcus, const tile_geometry* tile);
  void count_painted(wndw* w, bool may_swap, bool damaged);

  const painter_settings m_settings;
  const std::atomic<int32_t>& m_quit;
  std::atomic<int64_t> m_decode_failures{0};
  std::atomic<int64_t> m_ticks_per_mpixel{0};  // what a band costs, measured (0: not yet)
};
