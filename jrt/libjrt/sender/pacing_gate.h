// The pacing wait of a sender loop as a deadline instead of a sleep: "go on once ms milliseconds
// have passed since the previous wait ended". A loop served by a writer that serves other links
// too must never sleep for its own pacing, so it asks when its wait ends, returns that time to the
// writer (which sleeps until its nearest deadline) and says when it went on. Times are monotonic
// nanoseconds given by the caller, so the rule is tested on its own with any clock.
//
// As with a timer restarted at the end of every wait: consecutive waits of ms end ms apart,
// whatever the caller did between them, and a caller already that late goes on at once (that
// wait ends when it goes on).
#pragma once

#include <algorithm>
#include <cstdint>

class pacing_gate {
 public:
  // start_ns: when the gate's clock started (the first wait is counted from there).
  explicit pacing_gate(int64_t start_ns = 0) : m_last_end_ns(start_ns) {}

  // When a wait of ms that begins at now_ns may end: now_ns when it need not wait at all.
  int64_t ends_at(int64_t now_ns, int64_t ms) const {
    return std::max(now_ns, m_last_end_ns + std::max<int64_t>(ms, 0) * kNsPerMs);
  }
  // The wait ended and the caller went on at now_ns.
  void ended(int64_t now_ns) { m_last_end_ns = now_ns; }

  int64_t last_end() const { return m_last_end_ns; }

 private:
  static constexpr int64_t kNsPerMs = 1000000;
  int64_t m_last_end_ns;
};
