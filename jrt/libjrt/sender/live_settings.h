// The run-time tunable values as the frame sender sees them: the 14-word snapshot that travels
// with every message of a frame, and the part of the process-wide live block that the sender
// loop reads and writes (the UDP decision). The interception settings module extends the block
// with the dashboard's words; the snapshot layout is fixed here.
#pragma once

#include <cstdint>

#include "platform/sync.h"

// One capture's copy of the live settings, taken under the block's lock; every message of the
// frame carries it, so one frame is handled with one consistent set of values.
struct settings_snapshot {
  int32_t stripes = 4;
  int32_t interact_mode = 1;
  int32_t image_quality = 60;
  int32_t image_tile = 1;
  int32_t pacing_ms = 100;
  int32_t quality_update = 0;
  int32_t host_show = 0;
  int32_t spare = -1;
  int32_t udp_mode = 0;
  int32_t udp_active = 0;
  int32_t udp_quality = 10;
  int32_t udp_show_partial = 1;
  int32_t update_quality = 95;
  int32_t external_transport_off = 1;
};
static_assert(sizeof(settings_snapshot) == 14 * 4, "the snapshot is 14 words");

// udp_mode values: what the sender loop turns into udp_active at its next message.
inline constexpr int32_t UDP_MODE_OFF = 0;
inline constexpr int32_t UDP_MODE_ON = 1;
inline constexpr int32_t UDP_MODE_AUTO = 2;  // decided by the round-trip time

// The live block's UDP words. Read and written only under lock: by the captures (snapshot), by
// the dashboard link and by every sender loop (once per message).
struct live_settings {
  Mutex lock;
  int32_t udp_mode = UDP_MODE_OFF;
  int32_t udp_active = 0;
  int32_t udp_show_partial = 1;
};
