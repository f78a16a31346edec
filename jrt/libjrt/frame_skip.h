// Frame skipping, as both ends do it: the sender drops whole main-stream frames for a lagging
// receiver, the receiver's painter drops secondary-stream frames of a window whose main stream
// lags. One state machine and one rule for how many frames a run drops, shared by both.
#pragma once

#include <cstdint>

// A window's skip state (per receiver link on the sender, per window record on the receiver).
enum class jrt_skip_state : int32_t {
  normal = 0,    // frames are delivered; a lag found now starts a run
  skipping = 1,  // frames are dropped until the run's count is used up
  resuming = 2,  // the run is over: the next frame is delivered, then normal again
};

// The frames a skipping run drops: queued x fraction + bias + intercept, computed in double
// precision in that order and truncated toward zero, then held to 1..most. fraction and intercept
// are settings, read without a range check, so the sum may be huge, infinite or no number: a
// value beyond the range counts as its nearer end, and no number as 1 (the least a run drops).
// bias is the end's own offset (the sender's -2.0, the receiver's 0.0); most >= 1.
int32_t jrt_skip_count(int32_t queued, double fraction, double bias, double intercept,
                       int32_t most);

// One packet of a window through the skip machine; true when it is delivered. run: the frames a
// run would drop if one started at this packet (jrt_skip_count when the window lags, else 0).
// In normal state a frame end with run > 0 starts a run (that frame end is still delivered);
// while skipping, everything is dropped until `count` frame ends went; after a run (resuming) the
// next frame is delivered whole before a new run can start.
bool jrt_skip_step(jrt_skip_state& state, int32_t& count, bool frame_end, int32_t run);
