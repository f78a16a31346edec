// The viewer tool's window backend: paints every window's stripes into a canvas of the sender's
// screen (its size comes with the window's geometry) and, at each swap, keeps the frame's client
// rectangle as the last frame, with figures about the frames.
//
// Threads: the operations run on the painter thread; last_frame and the figures may be read from
// any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "receiver/engine/backend.h"

struct frame_image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bgra;  // rows top-down, 4 bytes per pixel
};

struct frame_figures {
  // Swapped with every patch decoded; a frame swapped again (the TCP copy of a UDP frame)
  // counts once.
  int64_t frames_painted = 0;
  int64_t frames_partial = 0;   // of those, UDP frames shown with MCUs missing
  int64_t frames_damaged = 0;  // swapped with a patch that failed to decode: not painted
  int64_t frames_captured = 0;  // frame numbers the sender went through while we watched
  double seconds = 0;           // from the first swap to the last
  double median_assembly_ms = -1;  // first patch of a frame to its swap; -1 without frames
  double p99_assembly_ms = -1;     // the same, 99th percentile
};

extern const window_backend file_window_backend;

// A copy of the frame shown last (of whichever window swapped last); empty before any swap.
frame_image file_backend_last_frame();
frame_figures file_backend_figures();
// Releases the window's canvas (the engine does so when the window's session ends).
void file_backend_release(wndw* w);
// Test hook: what all canvases may take together (0 or less restores two 16384 x 16384 screens).
void file_backend_set_canvas_budget(int64_t bytes);
