// Monotonic clock of the platform layer, for interval timing and deadlines.
#pragma once

#include <cstdint>

namespace zyk::platform {

// Ticks per second of monotonic_ticks() (nanoseconds).
constexpr int64_t kTicksPerSecond = 1000000000;

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ticks();

}  // namespace zyk::platform
