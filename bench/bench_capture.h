// A full-window frame's stripes as a capture hands them to the frame sender, for the sender
// benchmarks.
#pragma once

#include <cstdint>

#include "jrt/libjrt/sender/frame_sender.h"

// Stripe s (from the bottom) of a width x height window cut into stripes of equal rows, with the
// capture's settings; its pixels and their releaser are the caller's to set.
inline captured_stripe bench_stripe(uint32_t window, int width, int height, int stripes, int s,
                                    const settings_snapshot& snapshot) {
  captured_stripe st;
  const int rows = height / stripes;
  st.window = window;
  st.bottom_row = s * rows;
  st.width = width;
  st.rows = rows;
  st.client_w = uint16_t(width);
  st.client_h = uint16_t(height);
  st.snapshot = snapshot;
  st.last = s == stripes - 1;
  return st;
}
