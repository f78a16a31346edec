// Draw packets: what a session's readers hand the painter, queued by painter_queue and done by
// paint_stage; the settings both work by, and the decode wrappers and buffers of the receive path.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/buffer_pool.h"
#include "jrt/libjrt/rle.h"
#include "patch/zyk_patch.h"
#include "receiver/engine/painter_rules.h"
#include "receiver/engine/session_link.h"
#include "receiver/engine/window.h"

class decode_reservation;

enum dp_type : int32_t {
  DP_NEW_WINDOW = 0,
  DP_SIZE = 1,
  DP_GEOMETRY = 2,
  DP_PIXELS = 3,
  DP_FRAME_END = 4,
  DP_QUIT = 5,
  DP_VISIBLE_REGION = 6,
  DP_ACK = 7,
};

// One draw packet. It owns u.p.p (released with u.p.free_fn) and u.vble.reg until the painter
// hands them on or a queue rule drops the packet.
struct dp {
  int32_t type = DP_NEW_WINDOW;
  int32_t stream = 0;  // 0, 1 or 2 for DP_PIXELS and DP_FRAME_END; 0 otherwise
  uint8_t is_tiles = 0;
  // Came by UDP (an express packet's tile, or the end of a UDP frame): no proof of its sender, so
  // it never holds up or drops what the session's TCP road carries.
  uint8_t from_udp = 0;
  struct wndw* wndw = nullptr;  // may be absent for DP_QUIT, DP_ACK and DP_FRAME_END
  int32_t frame = 0;
  union {
    struct {
      int32_t codec_param;  // 1 or more: still compressed
      int32_t length;
      int32_t x, y, w, h;
      void* p;
      int32_t mcus;  // tiles: MCUs in the tile, -1 for a tile that came over TCP
      jrt_free_fn free_fn;
    } p;
    struct {
      int32_t x, y, w, h;
    } geom;
    struct {
      int32_t x, y, w, h;
      int32_t count;
      int32_t mcus_missing;  // a UDP frame ended before all its MCUs arrived; 0 otherwise
    } eof;
    struct {
      region_record* reg;
    } vble;
    struct {
      int32_t socket;
      uint32_t window;
    } ack;
  } u{};
  tile_geometry tile;  // tiles: the geometry of the tile's own frame
  // A large stripe painted a band per turn: the rows painted so far and where the next
  // band's runs begin.
  int32_t rows_painted = 0;
  rle_cursor next_run;
  // A large stripe whose u.p.p holds its rows of pixels (sent raw, or decoded ahead), painted a
  // band per turn.
  uint8_t rows_whole = 0;
  // A stripe decoded ahead that did not decode: the painter drops it, counting it toward its
  // frame (the frame is shown, marked damaged).
  enum : uint8_t { kDecoded = 0, kUndecodable = 1, kOverBound = 2 };
  uint8_t decode_outcome = kDecoded;
  session_ref session;  // DP_ACK: the connection to answer on
  // The session whose reader queued the packet: its lane, and the bound its bytes count in. The
  // window's table, or the reader's own for a packet naming a window the session does not know.
  window_table* origin = nullptr;
  // Its place among the packets its session queued (painter_lane::arrivals).
  int64_t arrival = 0;
  // While queued: the session table its bytes are counted in (window_table::queued_bytes).
  window_table* held_table = nullptr;
  int64_t held = 0;
  dp* prev = nullptr;
  dp* next = nullptr;
};

struct dp_queue {
  dp* head = nullptr;
  dp* tail = nullptr;
  int32_t frames = 0;  // DP_FRAME_END packets in the queue
  int32_t taken = 0;   // DP_PIXELS taken since the last DP_FRAME_END taken: a frame in progress
};

// The settings the painter works by (from jrt_config, read once when the painter is made).
struct painter_settings {
  int32_t disable_block = 0;
  int32_t block_threshold = 30;
  int32_t verbose = 0;
  int32_t block_verbose = 0;
  int32_t disable_skip = 0;
  int32_t skip_threshold = 4;
  double skip_fraction = 1.0;
  double skip_intercept = 0.0;
  int32_t skip_verbose = 0;
  int32_t decompress_in_receive_thread = 0;
  // What one turn of the painter should take at most: the bands of a large stripe are sized from
  // the painting time measured so far to fit it. 0: bands of kBandBytes.
  int32_t turn_budget_us = 50;
  // How far past the others' charge a session's open frame runs on before another session's turn
  // comes between its packets. 0: never.
  int32_t run_on_us = 1000;

  static painter_settings from_config();
};

// What a queued packet makes the process hold (the packet and the data it owns), and whether a
// session's bound may drop it.
int64_t dp_held_bytes(const dp* packet);
bool dp_droppable(const dp* packet);
// Releases a packet and whatever it still owns.
void dp_release(dp* packet);

// Release functions that travel with received data: TCP payloads, tile copies from express
// packets, decoder output.
void rthd_free(void* p);
void jpeglet_free(void* p);
void patch_free(void* p);

// The receive path's reused buffers, shared by every session of the process: pixel payloads as
// read from a session, and decoded stripes and tiles. Their buffers travel with their packets and
// are released with zyk::buffer_pool::release, from whichever thread (painter or backend) is done
// with them.
zyk::buffer_pool& receiver_payload_pool();
zyk::buffer_pool& receiver_stripe_pool();

// Bytes per pixel of all pixel data, from the last configuration header accepted (always 4).
extern std::atomic<int32_t> receiver_bpp;

// Decode wrappers over the loaded codecs. Non-zero on success; the output (from the stripe pool,
// or nullptr) and its release function come back through out/out_free. Sizes are checked before
// anything is taken.
int decompress_patch(const void* in, int32_t bpp, int32_t width, int32_t x, int32_t y,
                     int32_t height, int32_t length, void** out, jrt_free_fn* out_free,
                     int32_t codec_param);
int decompress_tiles(const void* in, int32_t bpp, int64_t pixel_count, int32_t length,
                     int32_t mcus, int32_t x_offset, int32_t row_width, void** out,
                     jrt_free_fn* out_free, int32_t codec_param);

// A patch-codec stripe larger than a band is decoded here, on the thread of the session that
// queues it (its reader), into rows the painter paints a band per turn: the codec decodes a
// stripe only whole, and a painter turn of that length would hold every other session back. So
// is a tile that came over TCP larger than a band (painted whole). The output counts toward the
// session's bound while it is decoded and queued. Other packets are left as they are.
void decode_ahead(dp* packet);

// The largest decoded stripe or tile the receiver allocates: far above a 16384-pixel-wide stripe
// of 64 rows, well below what a hostile header could ask for.
inline constexpr int64_t kMaxDecodedBytes = 256ll * 1024 * 1024;
