// The frame sender's fixed settings and the seams tests replace (clock, datagram send, faults),
// read by the sender and by every receiver's sender loop. Set once, before the sender is made;
// read-only after, from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/sender/receiver_link.h"
#include "jrt/libjrt/sender/sender_types.h"

using clock_fn = int64_t (*)();

// What the sender allocates or starts and can fail to, inside an application it must never end:
// a failure costs that stripe or that viewer's link. Tests make them fail through fault_fn.
enum class sender_fault { pixel_carrier, writer_descriptors, writer_thread };
// True when the allocation or start named is to fail (errno set as the system would set it).
using fault_fn = bool (*)(sender_fault what);
// Sends one datagram as sendto() does (MSG_DONTWAIT among the flags): the bytes sent, or -1 with
// errno set.
using udp_send_fn = ssize_t (*)(int fd, const void* data, size_t length, const sockaddr_in& to,
                                int flags);

struct sender_options {
  int32_t use_vnc = 0;             // HBQ_USE_VNC, told to every receiver
  int32_t max_write = 2147483647;  // largest single socket write (IB_MAX_WRITE with USE_IB)
  skip_settings skip;              // HBQ_SKIP_*
  bool enable_tu = true;           // HBQ_ENABLE_TU: TCP copy of UDP frames (stream 1)
  int admission_pause_ms = 100;    // pause of a capture that admitted receivers
  link_limits limits;              // set-up deadlines and stall limit (tests shorten them)
  CompressPatch_fn compress = call_compress_patch;
  CompressTilesPatch_fn compress_tiles = call_compress_tiles_patch;
  // The monotonic clock (nanoseconds) of the receivers' loops and their writers: pacing, stall
  // limits, deadlines. Tests give their own to step through pacings.
  clock_fn clock = nullptr;  // null: CLOCK_MONOTONIC
  // How express packets go out; tests give their own to see datagrams refused.
  udp_send_fn udp_send = nullptr;  // null: sendto
  // Client rectangle of a window the sender sees for the first time.
  std::function<client_rect(uint32_t window)> client_rect_of;
  // HBQ_CONFERENCE_KEY cannot be used as given: every receiver is refused at once.
  bool refuse_receivers = false;
  fault_fn fault = nullptr;  // null: nothing fails but what the system refuses

  // The transport settings (jrt_config, read by jrt_init) and HBQ_ENABLE_TU.
  static sender_options from_config();
};

// What a receiver's sender loop reads of its sender, which outlives every loop: the sender's
// options and the live block where the loop settles UDP requests (under the block's lock).
struct sender_context {
  const sender_options& options;
  live_settings& live;
};
