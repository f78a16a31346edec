// Diagnostics of the receiver engine that peers can trigger at a high rate.
#pragma once

#include <atomic>
#include <cstdint>

// A warning printed at most once per second per instance; the next one printed says how many
// were left out meanwhile. Safe from any thread.
class rate_limited_warning {
 public:
  void warn(const char* source, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

 private:
  std::atomic<int64_t> m_last_ns{INT64_MIN / 2};
  std::atomic<int> m_suppressed{0};
};

// errno-checked release with the runtime's free: prints message when the release left errno set.
void free_checked(void* p, const char* message);
