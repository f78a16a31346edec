/*
 * Free checked through errno, process-wide traffic and refusal counters, and bound-drop reporting.
 * Both counter sets live in heap objects that are created on first use and never freed, and a
 * snapshot copies the traffic counters out.
 */
#include "receiver/engine/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"

static const zyk::log vlog("receiver.diag");

void free_checked(void* p, const char* message) {
  // Cleared first so that only an errno set by this free is reported, not one left over from
  // earlier.
  errno = 0;
  std::free(p);
  if (errno != 0) vlog.always("%s", message);
}

receiver_traffic& receiver_traffic_counters() {
  static receiver_traffic& counters = *new receiver_traffic;  // receive threads may run at exit
  return counters;
}

receiver_refusal_counts& receiver_refusals() {
  static receiver_refusal_counts& counts = *new receiver_refusal_counts;
  return counts;
}

void report_bound_drops(std::atomic<int64_t>& counter, const zyk::log::paced& warning, int line,
                        int64_t bound_bytes, int64_t n, const char* what) {
  // Zero or negative counts neither add to the counter nor warn.
  if (n <= 0) return;
  counter.fetch_add(n, std::memory_order_relaxed);
  // Shifting by 20 gives whole MiB, rounded down: a bound of 268435456 bytes shows as 256.
  warning.warn(line, "HBQ: a sender's session holds %lld MiB: %lld %s dropped",
               static_cast<long long>(bound_bytes >> 20), static_cast<long long>(n), what);
}

receiver_traffic_snapshot receiver_traffic_now() {
  const receiver_traffic& c = receiver_traffic_counters();
  // Each counter is loaded on its own, so the snapshot may mix moments when threads are still
  // adding.
  receiver_traffic_snapshot s;
  s.tcp_bytes = c.tcp_bytes.load(std::memory_order_relaxed);
  s.udp_bytes = c.udp_bytes.load(std::memory_order_relaxed);
  s.udp_tiles_painted = c.udp_tiles_painted.load(std::memory_order_relaxed);
  s.tcp_stripes_painted = c.tcp_stripes_painted.load(std::memory_order_relaxed);
  s.tcp_main_pixels_after_udp = c.tcp_main_pixels_after_udp.load(std::memory_order_relaxed);
  return s;
}
