// Frame capture: the process's first use, the stripes of one frame read back from the window's
// back buffer and handed to the frame sender, and host redraw.
#pragma once

#include <cstdint>

#include "overload/core/gl_state.h"

// Sets up the calling thread and, once per process, the frame sender (root size, window title,
// single sign-on, sender start-up). Returns the thread's first-use marker.
bool first_use(uint32_t window);

// Captures one frame of record, the calling thread's current window, from its current context.
// False when nobody watches and host redraw is off: nothing was read and the caller makes the
// real swap. True when the frame was taken (or, while a receiver is set up, finished and dropped):
// the real swap is then not made.
bool capture_frame(thread_gl_state& state, gl_window& record);

// Hands on the frame that waits in the calling thread's current context for its next capture
// (asynchronous read-back), if there is one: the application flushes, finishes or leaves the
// context, and the next capture may be long in coming.
void capture_hand_on_pending(thread_gl_state& state);

// Counts since the process started, for tests and figures.
struct capture_counts {
  uint64_t captures = 0;    // capture_frame calls
  uint64_t real_swaps = 0;  // captures that left the frame to the real swap
  uint64_t frames_read = 0; // frames read back
};
capture_counts capture_counts_now();

// The furthest stage any receiver of the sender has reached, as a capture sees it.
enum class receiver_stage {
  none,        // no receiver (or only ended ones)
  setting_up,  // key-checked, its configuration exchange running: nothing is queued to it
  admitted,    // in the sender's table: its handshake, then streaming
};

// What a capture does with a frame, by that stage (and host redraw).
enum class frame_use {
  capture,     // read back and queued to the receivers (each holds a few frames per window)
  finish,      // neither read nor shown; its GL work is finished before the next frame is drawn
  real_swap,   // nobody watches: the real swap shows it
};
// Whatever the stage, a program that draws as fast as it can has at most one frame in flight in
// the GL library and a few per window and receiver in the sender: a frame neither read back nor
// swapped would otherwise leave the GL library nothing to wait for, and it would queue frames
// without end.
constexpr frame_use frame_use_for(receiver_stage stage, bool host_show) {
  if (host_show || stage == receiver_stage::admitted) return frame_use::capture;
  return stage == receiver_stage::setting_up ? frame_use::finish : frame_use::real_swap;
}

// Stripe plan for a window of height rows: every stripe but the last has rows rows, the last
// last_rows. n is the wanted count (at least 1), mcu_rows the MCU height; one_mcu_row asks for
// stripes of exactly one MCU row each (UDP tiles for receivers that cannot take more).
struct stripe_plan {
  int32_t rows = 0;
  int32_t count = 0;
  int32_t last_rows = 0;
};
stripe_plan plan_stripes(int32_t height, int32_t n, int32_t mcu_rows, bool one_mcu_row);

// MCU height and codec sampling for an HBQ_SUBSAMPLING value.
int32_t sampling_of(int32_t subsampling);
int32_t mcu_rows_of(int32_t sampling);
