// Diagnostics of the receiver engine that peers can trigger at a high rate.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/zyk_common.h"

// A warning printed at most once per second per instance (rate_limited_warning::warn); the next
// one printed says how many were held back meanwhile. Safe from any thread.
using rate_limited_warning = Once_a_second;

// errno-checked release with the runtime's free: prints message when the release left errno set.
void free_checked(void* p, const char* message);

// What the receiver engine of this process carried, over all its sessions: relaxed atomics that
// the receive threads and the painter add to and any thread may read (one addition per message,
// datagram or painted patch). They outlive every session, so a tool reads them after its last.
struct receiver_traffic {
  std::atomic<int64_t> tcp_bytes{0};  // read by the TCP message loops (headers and payloads)
  std::atomic<int64_t> udp_bytes{0};  // datagrams read by the UDP readers, refused ones included
  std::atomic<int64_t> udp_tiles_painted{0};    // express-packet tiles handed to the backend
  std::atomic<int64_t> tcp_stripes_painted{0};  // TCP stripes (any stream) handed to the backend
  // Main-stream pixel messages that came by TCP for a frame at or after their window's first UDP
  // frame: while UDP carries a window, its main stream should not travel by TCP as well.
  std::atomic<int64_t> tcp_main_pixels_after_udp{0};
};
receiver_traffic& receiver_traffic_counters();

// A plain copy of the counters, each read once.
struct receiver_traffic_snapshot {
  int64_t tcp_bytes = 0;
  int64_t udp_bytes = 0;
  int64_t udp_tiles_painted = 0;
  int64_t tcp_stripes_painted = 0;
  int64_t tcp_main_pixels_after_udp = 0;
};
receiver_traffic_snapshot receiver_traffic_now();
