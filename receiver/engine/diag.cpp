#include "receiver/engine/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/zyk_common.h"
#include "platform/clock.h"

void free_checked(void* p, const char* message) {
  errno = 0;
  std::free(p);
  if (errno != 0) std::fputs(message, stderr);
}

receiver_traffic& receiver_traffic_counters() {
  static receiver_traffic& counters = *new receiver_traffic;  // receive threads may run at exit
  return counters;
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
