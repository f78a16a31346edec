// Diagnostics of the receiver engine that peers can trigger at a high rate.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/log.h"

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

// What hostile or broken peers made the receiver refuse or drop, over all sessions of the
// process (relaxed atomics, like the traffic counters).
struct receiver_refusal_counts {
  std::atomic<int64_t> udp_frames_ahead{0};      // express packets with a frame too far ahead
  std::atomic<int64_t> udp_frames_forgotten{0};  // UDP frames that far ahead of the TCP road
  std::atomic<int64_t> udp_off_road{0};  // UDP packets dropped: a TCP frame of the window was open
  std::atomic<int64_t> tile_claims{0};   // tiles or stripes claiming more than their bytes hold
  std::atomic<int64_t> packets_over_bound{0};  // queued packets dropped for a session's bound
  std::atomic<int64_t> parked_over_bound{0};   // parked images dropped for it
  std::atomic<int64_t> windows_over_bound{0};  // windows not drawn: their buffers passed it
  // Stripes and tiles whose payload failed to decode: counted when dropped, before (and whether
  // or not) their frame ends.
  std::atomic<int64_t> undecodable{0};
};
receiver_refusal_counts& receiver_refusals();

// n things a session held were dropped for its bound of bound_bytes: counted, and told through
// the caller's limiter (vlog.every_second(), at the caller's line) as "... holds <MiB> MiB: <n>
// <what> dropped".
void report_bound_drops(std::atomic<int64_t>& counter, const zyk::log::paced& warning, int line,
                        int64_t bound_bytes, int64_t n, const char* what);
