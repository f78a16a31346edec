// The interception layer's settings: read once at start-up from the environment, and the live
// block of the values that a dashboard may change while the application runs.
//
// The live block's lock is the frame sender's live-settings lock, and its three UDP words
// (udp_mode, udp_active, udp_show_partial) are the sender's own (process_live_settings()), since
// the sender loops decide the UDP mode in that block. Every other word lives here, under the
// same lock.
#pragma once

#include <cstdint>

#include "jrt/libjrt/sender/live_settings.h"

inline constexpr int OVERLOAD_TEXT_SIZE = 80;  // the settings getters' string buffer

// One variable per key; written by start-up only, read without locks afterwards.
struct interception_settings {
  int32_t DBG_FUNCTION, DBG_FUNCTION_DATA, DBG_CONTROL, DBG_ENV, DBG_ERR, DBG_SETUP, DBG_INFO,
      DBG_NET, DBG_XFER;
  char HBQ_SYSTEM_OPENGL_LIB[OVERLOAD_TEXT_SIZE];
  char DISPLAY[OVERLOAD_TEXT_SIZE];
  char HBQ_LOCAL_DISPLAY[OVERLOAD_TEXT_SIZE];
  char HBQ_DASHBOARD_DISPLAY[OVERLOAD_TEXT_SIZE];
  int32_t HBQ_DASHBOARD_THREAD, HBQ_DASHBOARD_DELAY, HBQ_DASHBOARD_PERMIT_CLOSE;
  int32_t HBQ_USE_VNC, HBQ_EXTERNAL_TRANSPORT, HBQ_USE_COMPRESSION, HBQ_ALTERNATE_VISUALS;
  int32_t HBQ_USE_SUPPLIED_CONFERENCE_ID, HBQ_SUPPRESS_XINITTHREADS, HBQ_IGNORE_XINITTHREADS;
  int32_t HBQ_SUPPRESS_DASHBOARD;
  int32_t HBQ_IMAGE_QUALITY, HBQ_UPDATE_QUALITY, HBQ_UDP_QUALITY, HBQ_HOST_SHOW_PIXELS;
  int32_t HBQ_ALIVE, HBQ_EXIT, HBQ_INTERACT_MODE, HBQ_IMAGE_TILE, HBQ_PACING_TIME;
  int32_t HBQ_QUALITY_UPDATE, HBQ_UDP, HBQ_UDP_SHOW_PARTIAL, HBQ_EVENT_VERBOSE, HBQ_STRIPES;
  int32_t HBQ_THROTTLE_MS, HBQ_SUBSAMPLING, HBQ_PASSTHROUGH_X11, HBQ_OVERLOAD_MODE;
  int32_t HBQ_DEBUG_WAIT, HBQ_ENABLE_TU;
};
extern interception_settings overload_config;

// Clears every variable, stores each key's default (an existing value wins) and reads it. A
// malformed, out-of-range or too long value ends the process through the settings getters.
void overload_read_config();

// The live words that are not the sender's (see above), in the block's order.
struct live_words {
  uint32_t tag = 0;
  int32_t external_transport_off = 0;
  int32_t host_show = 0;
  int32_t interact_mode = 0;
  int32_t image_quality = 0;
  int32_t image_tile = 0;
  int32_t pacing_ms = 0;
  int32_t quality_update = 0;
  int32_t suppress_xinitthreads = 0;
  int32_t suppress_dashboard = 0;
  // udp_mode, udp_active: the sender's block
  int32_t udp_quality = 0;
  // udp_show_partial: the sender's block
  int32_t update_quality = 0;
  int32_t use_vnc = 0;
  int32_t dashboard_delay = 0;
  int32_t dashboard_permit_close = 0;
  int32_t dashboard_thread = 0;
  char dashboard_display[128] = {};
  int32_t stripes = 0;
  int32_t spare = -1;
};

inline constexpr uint32_t LIVE_SETTINGS_TAG = 0xADD0C0DE;

// Fills the block from the settings; before any other thread of the interceptor exists.
void live_settings_init();
// The 14 words, copied under the block's lock.
void take_settings_snapshot(settings_snapshot* out);
// One dashboard command under the block's lock. Opcode 18 with a value above 1 ends the process
// with status 20.
void apply_dashboard_cmd(uint8_t opcode, uint8_t value);

// A copy of the whole block (taken under its lock), for observers and tests.
struct live_view {
  live_words words;
  int32_t udp_mode, udp_active, udp_show_partial;
};
live_view read_live_settings();
