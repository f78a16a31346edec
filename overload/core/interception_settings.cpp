/*
 * Reads every interception setting from the environment into overload_config once at start-up,
 * copies the ones a dashboard may change into the live block, and then serves that block. Every
 * access after start-up, whether a snapshot, a dashboard command or a full read, takes the
 * sender's live-settings lock through live_hold. The three UDP words sit in the sender's own block
 * and the rest in g_live here. Quality values pass through clamp_quality both at start-up and from
 * the dashboard.
 */
#include "overload/core/interception_settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/sender/frame_sender.h"

static const zyk::log vlog("overload.interception_settings");

interception_settings overload_config;

namespace {

live_words g_live;

// Every read and write after start-up goes through here, under the one lock.
struct live_hold {
  live_settings& shared = process_live_settings();
  std::lock_guard<Mutex> hold{shared.lock};
};

// A JPEG quality: 1..100, at start-up and from the dashboard (whose byte could carry up to 255).
// Above 100 the tables' scaling (200 - 2q percent) turns negative and no longer describes a
// quality; the encoder and decoder refuse such values too.
int32_t clamp_quality(int32_t q) { return q < 1 ? 1 : q > 100 ? 100 : q; }

}  // namespace

void overload_read_config() {
  interception_settings& c = overload_config;
  // Starts from all zeros, so a key not read below keeps zero.
  c = interception_settings{};
  c.DBG_FUNCTION = zyk_env_bool_or("DBG_FUNCTION", "0");
  c.DBG_FUNCTION_DATA = zyk_env_bool_or("DBG_FUNCTION_DATA", "0");
  c.DBG_CONTROL = zyk_env_bool_or("DBG_CONTROL", "0");
  c.DBG_ENV = zyk_env_bool_or("DBG_ENV", "0");
  c.DBG_ERR = zyk_env_bool_or("DBG_ERR", "0");
  c.DBG_SETUP = zyk_env_bool_or("DBG_SETUP", "0");
  c.DBG_INFO = zyk_env_bool_or("DBG_INFO", "0");
  c.DBG_NET = zyk_env_bool_or("DBG_NET", "0");
  c.DBG_XFER = zyk_env_bool_or("DBG_XFER", "0");
  zyk_env_string_or("HBQ_SYSTEM_OPENGL_LIB", "/usr/lib/libGL.so.1", c.HBQ_SYSTEM_OPENGL_LIB,
                    sizeof c.HBQ_SYSTEM_OPENGL_LIB);
  zyk_env_string_or("DISPLAY", ":0.0", c.DISPLAY, sizeof c.DISPLAY);
  zyk_env_string_or("HBQ_LOCAL_DISPLAY", ":0.0", c.HBQ_LOCAL_DISPLAY, sizeof c.HBQ_LOCAL_DISPLAY);
  // Must follow the DISPLAY read, because its default is the DISPLAY value just stored; without
  // HBQ_DASHBOARD_DISPLAY the dashboard uses the application's display.
  zyk_env_string_or("HBQ_DASHBOARD_DISPLAY", c.DISPLAY, c.HBQ_DASHBOARD_DISPLAY,
                    sizeof c.HBQ_DASHBOARD_DISPLAY);
  c.HBQ_DASHBOARD_THREAD = zyk_env_int_or("HBQ_DASHBOARD_THREAD", "0");
  c.HBQ_DASHBOARD_DELAY = zyk_env_int_or("HBQ_DASHBOARD_DELAY", "0");
  c.HBQ_DASHBOARD_PERMIT_CLOSE = zyk_env_bool_or("HBQ_DASHBOARD_PERMIT_CLOSE", "0");
  c.HBQ_USE_VNC = zyk_env_bool_or("HBQ_USE_VNC", "0");
  c.HBQ_EXTERNAL_TRANSPORT = zyk_env_bool_or("HBQ_EXTERNAL_TRANSPORT", "0");
  // External transport only applies with VNC; without VNC the value is forced to 0, after one
  // warning when it was set.
  if (!c.HBQ_USE_VNC) {
    if (c.HBQ_EXTERNAL_TRANSPORT) {
      vlog.always(
          "Attention HBQ: HBQ_EXTERNAL_TRANSPORT setting is ignored when HBQ_USE_VNC is "
          "not enabled.\n");
    }
    c.HBQ_EXTERNAL_TRANSPORT = 0;
  }
  c.HBQ_USE_COMPRESSION = zyk_env_bool_or("HBQ_USE_COMPRESSION", "1");
  c.HBQ_ALTERNATE_VISUALS = zyk_env_bool_or("HBQ_ALTERNATE_VISUALS", "0");
  c.HBQ_USE_SUPPLIED_CONFERENCE_ID = zyk_env_bool_or("HBQ_USE_SUPPLIED_CONFERENCE_ID", "0");
  c.HBQ_SUPPRESS_XINITTHREADS = zyk_env_bool_or("HBQ_SUPPRESS_XINITTHREADS", "0");
  c.HBQ_IGNORE_XINITTHREADS = zyk_env_bool_or("HBQ_IGNORE_XINITTHREADS", "0");
  c.HBQ_SUPPRESS_DASHBOARD = zyk_env_bool_or("HBQ_SUPPRESS_DASHBOARD", "0");
  c.HBQ_IMAGE_QUALITY = zyk_env_int_or("HBQ_IMAGE_QUALITY", "60");
  c.HBQ_UPDATE_QUALITY = zyk_env_int_or("HBQ_UPDATE_QUALITY", "95");
  c.HBQ_UDP_QUALITY = zyk_env_int_or("HBQ_UDP_QUALITY", "10");
  c.HBQ_HOST_SHOW_PIXELS = zyk_env_bool_or("HBQ_HOST_SHOW_PIXELS", "0");
  c.HBQ_ALIVE = zyk_env_int_or("HBQ_ALIVE", "1");
  c.HBQ_EXIT = zyk_env_int_or("HBQ_EXIT", "0");
  c.HBQ_INTERACT_MODE = zyk_env_int_or("HBQ_INTERACT_MODE", "1");
  c.HBQ_IMAGE_TILE = zyk_env_int_or("HBQ_IMAGE_TILE", "1");
  c.HBQ_PACING_TIME = zyk_env_int_or("HBQ_PACING_TIME", "100");
  c.HBQ_QUALITY_UPDATE = zyk_env_int_or("HBQ_QUALITY_UPDATE", "0");
  c.HBQ_UDP = zyk_env_int_or("HBQ_UDP", "2");
  c.HBQ_UDP_QUALITY = zyk_env_int_or("HBQ_UDP_QUALITY", "10");
  c.HBQ_UDP_SHOW_PARTIAL = zyk_env_int_or("HBQ_UDP_SHOW_PARTIAL", "1");
  c.HBQ_EVENT_VERBOSE = zyk_env_int_or("HBQ_EVENT_VERBOSE", "0");
  c.HBQ_STRIPES = zyk_env_int_or("HBQ_STRIPES", "4");
  c.HBQ_THROTTLE_MS = zyk_env_int_or("HBQ_THROTTLE_MS", "0");
  c.HBQ_SUBSAMPLING = zyk_env_int_or("HBQ_SUBSAMPLING", "0");
  c.HBQ_PASSTHROUGH_X11 = zyk_env_int_or("HBQ_PASSTHROUGH_X11", "1");
  c.HBQ_OVERLOAD_MODE = zyk_env_int_or("HBQ_OVERLOAD_MODE", "1");
  c.HBQ_DEBUG_WAIT = zyk_env_bool_or("HBQ_DEBUG_WAIT", "0");
  c.HBQ_ENABLE_TU = zyk_env_int_or("HBQ_ENABLE_TU", "1");
}

void live_settings_init() {
  const interception_settings& c = overload_config;
  live_settings& shared = process_live_settings();
  live_words& w = g_live;
  w.tag = LIVE_SETTINGS_TAG;
  // The live word is inverted: 1 means the external transport is off, so a setting of 0 stores 1.
  w.external_transport_off = c.HBQ_EXTERNAL_TRANSPORT == 0 ? 1 : 0;
  w.stripes = c.HBQ_STRIPES < 1 ? 1 : c.HBQ_STRIPES;  // a plan needs at least one stripe
  w.spare = -1;
  w.image_quality = clamp_quality(c.HBQ_IMAGE_QUALITY);
  // Shown on the host only when VNC and HBQ_HOST_SHOW_PIXELS are both set.
  w.host_show = c.HBQ_USE_VNC && c.HBQ_HOST_SHOW_PIXELS ? 1 : 0;
  // UDP starts inactive whatever HBQ_UDP says.
  shared.udp_active = 0;
  shared.udp_mode = c.HBQ_UDP;
  w.udp_quality = c.HBQ_UDP_QUALITY;
  w.use_vnc = c.HBQ_USE_VNC;
  w.dashboard_delay = c.HBQ_DASHBOARD_DELAY;
  w.dashboard_permit_close = c.HBQ_DASHBOARD_PERMIT_CLOSE;
  w.dashboard_thread = c.HBQ_DASHBOARD_THREAD;
  // Copies at most 79 bytes of the 80-byte setting. The 128-byte field starts zeroed in g_live, so
  // the copy stays terminated, and its last byte is cleared as well.
  memcpy(w.dashboard_display, c.HBQ_DASHBOARD_DISPLAY,
         strnlen(c.HBQ_DASHBOARD_DISPLAY, sizeof c.HBQ_DASHBOARD_DISPLAY - 1));
  w.dashboard_display[sizeof w.dashboard_display - 1] = '\0';
  w.quality_update = c.HBQ_QUALITY_UPDATE;
  w.update_quality = c.HBQ_UPDATE_QUALITY;
  w.interact_mode = c.HBQ_INTERACT_MODE;
  w.pacing_ms = c.HBQ_PACING_TIME;
  shared.udp_show_partial = c.HBQ_UDP_SHOW_PARTIAL;
  w.image_tile = c.HBQ_IMAGE_TILE;
  w.suppress_xinitthreads = c.HBQ_SUPPRESS_XINITTHREADS;
  w.suppress_dashboard = c.HBQ_SUPPRESS_DASHBOARD;
}

void take_settings_snapshot(settings_snapshot* out) {
  // Taken under the lock so the 14 words form one consistent set against a concurrent dashboard
  // command.
  live_hold h;
  const live_words& w = g_live;
  out->stripes = w.stripes;
  out->interact_mode = w.interact_mode;
  out->image_quality = w.image_quality;
  out->image_tile = w.image_tile;
  out->pacing_ms = w.pacing_ms;
  out->quality_update = w.quality_update;
  out->host_show = w.host_show;
  out->spare = w.spare;
  out->udp_mode = h.shared.udp_mode;
  out->udp_active = h.shared.udp_active;
  out->udp_quality = w.udp_quality;
  out->udp_show_partial = h.shared.udp_show_partial;
  out->update_quality = w.update_quality;
  out->external_transport_off = w.external_transport_off;
}

void apply_dashboard_cmd(uint8_t opcode, uint8_t value) {
  // Widened first, so a byte up to 255 reaches each case unchanged unless it is clamped.
  const int32_t v = value;
  live_hold h;
  live_words& w = g_live;
  switch (opcode) {
    // Same inversion as at start-up: value 0 turns the external transport off.
    case 3: w.external_transport_off = v == 0 ? 1 : 0; break;
    case 4: w.host_show = v; break;
    case 5: w.interact_mode = v; break;
    case 6: w.image_quality = clamp_quality(v); break;  // same limits as at start-up
    case 7: w.image_tile = v; break;
    // The byte is in units of 4 ms, so 25 gives 100 ms and 255 gives at most 1020 ms.
    case 9: w.pacing_ms = v * 4; break;
    case 10: w.quality_update = v; break;
    case 11: w.suppress_xinitthreads = v; break;
    case 12: w.suppress_dashboard = v; break;
    case 13:
      // A new UDP mode also marks UDP inactive again.
      h.shared.udp_mode = v;
      h.shared.udp_active = 0;
      break;
    case 14: w.udp_quality = clamp_quality(v); break;
    case 15: h.shared.udp_show_partial = v; break;
    case 16: w.update_quality = clamp_quality(v); break;
    case 17: w.use_vnc = v; break;
    case 18:
      if (v > 1) {
        // At once: the application's threads are still rendering, so no exit handlers run.
        fflush(nullptr);
        _exit(20);
      }
      break;
    default: break;  // 8 and unknown opcodes do nothing
  }
}

live_view read_live_settings() {
  live_hold h;
  // The whole of g_live is copied together with the three sender words, all under one hold.
  return live_view{g_live, h.shared.udp_mode, h.shared.udp_active, h.shared.udp_show_partial};
}
