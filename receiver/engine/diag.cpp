#include "receiver/engine/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/zyk_common.h"
#include "platform/clock.h"

void rate_limited_warning::warn(const char* source, int line, const char* fmt, ...) {
  const int64_t now = zyk::platform::monotonic_ticks();
  int64_t last = m_last_ns.load(std::memory_order_relaxed);
  if (now - last < zyk::platform::kTicksPerSecond ||
      !m_last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    m_suppressed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  const int left_out = m_suppressed.exchange(0, std::memory_order_relaxed);
  errno = 0;
  if (left_out > 0) {
    zyk_warning(source, line, "%s (%d more since the last report)", text, left_out);
  } else {
    zyk_warning(source, line, "%s", text);
  }
}

void free_checked(void* p, const char* message) {
  errno = 0;
  std::free(p);
  if (errno != 0) std::fputs(message, stderr);
}

receiver_traffic& receiver_traffic_counters() {
  static receiver_traffic& counters = *new receiver_traffic;  // receive threads may run at exit
  return counters;
}

receiver_refusal_counts& receiver_refusals() {
  static receiver_refusal_counts& counts = *new receiver_refusal_counts;
  return counts;
}

void report_bound_drops(std::atomic<int64_t>& counter, rate_limited_warning& warning,
                        const char* source, int line, int64_t bound_bytes, int64_t n,
                        const char* what) {
  if (n <= 0) return;
  counter.fetch_add(n, std::memory_order_relaxed);
  warning.warn(source, line, "HBQ: a sender's session holds %lld MiB: %lld %s dropped",
               static_cast<long long>(bound_bytes >> 20), static_cast<long long>(n), what);
}

receiver_traffic_snapshot receiver_traffic_now() {
  const receiver_traffic& c = receiver_traffic_counters();
  receiver_traffic_snapshot s;
  s.tcp_bytes = c.tcp_bytes.load(std::memory_order_relaxed);
  s.udp_bytes = c.udp_bytes.load(std::memory_order_relaxed);
  s.udp_tiles_painted = c.udp_tiles_painted.load(std::memory_order_relaxed);
  s.tcp_stripes_painted = c.tcp_stripes_painted.load(std::memory_order_relaxed);
  s.tcp_main_pixels_after_udp = c.tcp_main_pixels_after_udp.load(std::memory_order_relaxed);
  return s;
}
