#include "jrt/libjrt/frame_skip.h"

#include <cmath>

int32_t jrt_skip_count(int32_t queued, double fraction, double bias, double intercept,
                       int32_t most) {
  if (most < 1) most = 1;
  const double wanted = double(queued) * fraction + bias + intercept;
  // Compared before converting: a double beyond int32_t's range has no defined conversion.
  if (!(wanted >= 1.0)) return 1;  // below 1, or no number
  if (wanted >= double(most)) return most;
  return int32_t(wanted);  // 1 <= wanted < most: truncation toward zero is in range
}

bool jrt_skip_step(jrt_skip_state& state, int32_t& count, bool frame_end, int32_t run) {
  switch (state) {
    case jrt_skip_state::normal:
      if (frame_end && run > 0) {
        state = jrt_skip_state::skipping;
        count = run;
      }
      return true;
    case jrt_skip_state::skipping:
      if (frame_end && --count <= 0) state = jrt_skip_state::resuming;
      return false;
    case jrt_skip_state::resuming:
      if (frame_end) state = jrt_skip_state::normal;
      return true;
  }
  return true;
}
