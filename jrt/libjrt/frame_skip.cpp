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
