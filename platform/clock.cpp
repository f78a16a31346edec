/*
 * Reads CLOCK_MONOTONIC and folds its seconds and nanoseconds into one nanosecond count.
 */
#include "platform/clock.h"

#include <ctime>

namespace zyk::platform {

int64_t monotonic_ticks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kTicksPerSecond + now.tv_nsec;
}

}  // namespace zyk::platform
