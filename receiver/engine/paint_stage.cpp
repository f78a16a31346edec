// The paint stage: decode, paint through the window backend, count, swap, acknowledge; and the
// decode wrappers and buffer pools of the receive path.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/wire.h"
#include "platform/clock.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/paint_stage.h"
#include "receiver/engine/session_bound.h"
#include "receiver/engine/tile_claims.h"

static const zyk::log vlog("receiver.paint_loop");

std::atomic<int32_t> receiver_bpp{int32_t(JRT_BPP)};

void rthd_free(void* p) { free_checked(p, "Problem in rthd_free()\n"); }
void jpeglet_free(void* p) { free_checked(p, "Problem in jpeglet_free()\n"); }
void patch_free(void* p) { free_checked(p, "Problem in patch_free()\n"); }

namespace {

// What the pools keep idle: a few frames' stripes of a large window (a 4K stripe of a quarter
// of the window is 8 MiB). Payloads a hostile peer makes as large as the wire allows (64 MiB)
// are never kept.
constexpr size_t kIdleBuffers = 8;
constexpr size_t kIdleBytes = 64u << 20;

}  // namespace

// Never destroyed: a backend may release a buffer it kept after static destruction began.
zyk::buffer_pool& receiver_payload_pool() {
  static zyk::buffer_pool* pool = new zyk::buffer_pool(kIdleBuffers, kIdleBytes);
  return *pool;
}

zyk::buffer_pool& receiver_stripe_pool() {
  static zyk::buffer_pool* pool = new zyk::buffer_pool(kIdleBuffers, kIdleBytes);
  return *pool;
}

namespace {

// The engine lives in a plug-in a viewer may unload: what the pools keep idle goes with it.
struct drain_pools_at_unload {
  ~drain_pools_at_unload() {
    receiver_payload_pool().drain();
    receiver_stripe_pool().drain();
  }
} g_drain_pools;

}  // namespace

namespace {

// Acknowledgements sent in full by the process (wraps at 65536).
std::atomic<uint16_t> g_ack_seq{0};

// Throughput log, per painter thread (a session may run several).
thread_local int64_t g_paint_pixel_count = 0;
thread_local float g_paint_log_time = 0;
constexpr int64_t kPaintLogPixels = 50000000;

// Stripes and tiles that fail to decode share one limiter: a flood of either prints a line a
// second.
zyk::log::paced decode_warning() { return vlog.every_second(); }

float elapsed_seconds() {
  static const int64_t origin = zyk::platform::monotonic_ticks();
  return float(double(zyk::platform::monotonic_ticks() - origin) / zyk::platform::kTicksPerSecond);
}

// bpp x width x height, or -1 when that is no size the receiver decodes into.
int64_t decoded_bytes(int64_t bpp, int64_t pixels) {
  if (bpp < 1 || bpp > 4 || pixels < 1) return -1;
  const int64_t bytes = bpp * pixels;
  return bytes <= kMaxDecodedBytes ? bytes : -1;
}

// Rows of from_w pixels (from_h of them) become rows of to_w (to_h of them) in a new buffer of
// the stripe pool; what the source lacks stays zero. The old buffer (of that pool too) is released.
bool repack_rows(void** pixels, int32_t from_w, int32_t from_h, int32_t to_w, int32_t to_h) {
  const int64_t bytes = decoded_bytes(4, int64_t(to_w) * to_h);
  if (bytes < 0) return false;
  auto* out = static_cast<uint8_t*>(receiver_stripe_pool().take(size_t(bytes)));
  if (!out) return false;
  std::memset(out, 0, size_t(bytes));
  const auto* in = static_cast<const uint8_t*>(*pixels);
  const size_t row = size_t(std::min(from_w, to_w)) * 4;
  for (int32_t k = 0; k < std::min(from_h, to_h); ++k) {
    std::memcpy(out + size_t(k) * size_t(to_w) * 4, in + size_t(k) * size_t(from_w) * 4, row);
  }
  zyk::buffer_pool::release(*pixels);
  *pixels = out;
  return true;
}

// The packet's coded payload gives way to what decode(&out, &out_free), a call of one of the
// decode wrappers, made of it. False when decoding failed: the payload stays, released with the
// packet.
template <class Decode>
bool decode_into_patch(dp* packet, Decode decode) {
  auto& p = packet->u.p;
  void* decoded;
  jrt_free_fn decoded_free;
  if (!decode(&decoded, &decoded_free)) return false;
  p.free_fn(p.p);
  p.p = decoded;
  p.free_fn = decoded_free;
  p.codec_param = 0;
  return true;
}

}  // namespace

int decompress_patch(const void* in, int32_t bpp, int32_t width, int32_t x, int32_t y,
                     int32_t height, int32_t length, void** out, jrt_free_fn* out_free,
                     int32_t codec_param) {
  *out = nullptr;
  *out_free = nullptr;
  if (!in || !jrt_codecs.DecompressPatch) return 0;
  if (width < 1 || width > JRT_MAX_DIMENSION || height < 1 || height > JRT_MAX_DIMENSION) {
    return 0;
  }
  const int64_t bytes = decoded_bytes(bpp, int64_t(width) * height);
  if (bytes < 0) return 0;
  const bool run_length = jrt_codecs.DecompressPatch == rle_decompress;
  if (run_length && !run_length_claim_ok(width, height, length)) {
    // Its buffer would be cleared before the decoder refuses it.
    receiver_refusals().tile_claims.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  void* buffer = receiver_stripe_pool().take(size_t(bytes));
  if (!buffer) return 0;
  // A reused buffer holds an earlier stripe, perhaps of another session. The patch codec writes
  // every byte of a stripe it accepts; the run-length codec keeps each pixel's fourth byte, which
  // must read as zero.
  if (run_length) std::memset(buffer, 0, size_t(bytes));
  if (!jrt_codecs.DecompressPatch(in, bpp, width, x, y, width, height, length, buffer,
                                  codec_param)) {
    zyk::buffer_pool::release(buffer);
    return 0;
  }
  *out = buffer;
  *out_free = zyk::buffer_pool::release;
  return 1;
}

int decompress_tiles(const void* in, int32_t bpp, int64_t pixel_count, int32_t length,
                     int32_t mcus, int32_t x_offset, int32_t row_width, void** out,
                     jrt_free_fn* out_free, int32_t /*codec_param*/) {
  *out = nullptr;
  *out_free = nullptr;
  if (!in || !jrt_codecs.DecompressTilesPatch || length < 1) return 0;
  if (row_width < 1 || row_width > JRT_MAX_DIMENSION || x_offset < 0 || x_offset >= row_width) {
    return 0;
  }
  const int64_t bytes = decoded_bytes(bpp, pixel_count);
  if (bytes < 0) return 0;
  // Zeroed: a tile whose coded data runs out leaves the rest of the buffer defined.
  void* buffer = receiver_stripe_pool().take(size_t(bytes));
  if (!buffer) return 0;
  std::memset(buffer, 0, size_t(bytes));
  if (!jrt_codecs.DecompressTilesPatch(in, bpp, int(pixel_count), length, mcus, x_offset,
                                       row_width, buffer)) {
    zyk::buffer_pool::release(buffer);
    return 0;
  }
  *out = buffer;
  *out_free = zyk::buffer_pool::release;
  return 1;
}

namespace {

// A tile that came over TCP is decoded whole (MCU count 0 tells the decoder so) and painted as
// one band of its own width.
tile_geometry tile_geometry_of(const dp* packet) {
  const auto& p = packet->u.p;
  return p.mcus < 0 ? tile_geometry{p.x, p.w, p.w, p.h} : packet->tile;
}

// The tile's payload gives way to its decoded rows of the packet's width; its output is reserved
// against the session's bound while it is decoded (off_painter: not on the painter's thread).
uint8_t decode_tile(dp* packet, bool off_painter) {
  wndw* w = packet->wndw;
  auto& p = packet->u.p;
  const tile_geometry geometry = tile_geometry_of(packet);
  // The decoder writes rows of the jpeglet's own size, which the packet may have clipped to the
  // window.
  int32_t coded_w = p.w, coded_h = p.h;
  tile_claim claim{p.x, p.w, p.h, p.mcus, p.length, 0, 0, geometry};
  if (jpeglet_size(p.p, p.length, &coded_w, &coded_h)) {
    claim.coded_w = coded_w;
    claim.coded_h = coded_h;
  }
  if (p.mcus < 0) coded_w = p.w;  // decoded whole, as one band of the packet's width
  const int64_t pixel_count = tile_decode_pixels(claim);
  if (pixel_count < 0) {
    receiver_refusals().tile_claims.fetch_add(1, std::memory_order_relaxed);
    return dp::kUndecodable;
  }
  // The decoder's rows, and the window's rows they may be repacked into.
  decode_reservation room(w,
                          heap_bytes(4 * pixel_count) +
                              (coded_w != p.w ? heap_bytes(int64_t(4) * p.w * std::max(p.h, 0))
                                              : 0),
                          off_painter);
  if (!room.ok()) return dp::kOverBound;
  const auto decode = [&](void** out, jrt_free_fn* out_free) {
    return decompress_tiles(p.p, receiver_bpp.load(std::memory_order_relaxed), pixel_count,
                            p.length, p.mcus < 0 ? 0 : p.mcus, p.mcus < 0 ? 0 : p.x - geometry.win_x,
                            p.mcus < 0 ? p.w : geometry.win_w, out, out_free, p.codec_param);
  };
  if (!decode_into_patch(packet, decode)) return dp::kUndecodable;
  if (coded_w != p.w && !repack_rows(&p.p, coded_w, coded_h, p.w, p.h)) {
    p.free_fn(p.p);
    p.p = nullptr;
    return dp::kUndecodable;
  }
  return dp::kDecoded;
}

}  // namespace

void decode_ahead(dp* packet) {
  auto& p = packet->u.p;
  const int32_t bpp = receiver_bpp.load(std::memory_order_relaxed);
  if (packet->type != DP_PIXELS || !packet->wndw || !p.p || p.codec_param < 1) return;
  if (packet->is_tiles) {
    // A datagram's tile is small; one over TCP may be as large as a window.
    if (p.mcus < 0 && int64_t(4) * std::max(p.w, 0) * std::max(p.h, 0) > kBandBytes) {
      packet->decode_outcome = decode_tile(packet, true);
      if (packet->decode_outcome != dp::kDecoded && p.p) {
        p.free_fn(p.p);
        p.p = nullptr;
      }
    }
    return;
  }
  if (bpp != 4 || !jrt_codecs.DecompressPatch ||
      jrt_codecs.DecompressPatch == rle_decompress) {
    return;  // run-length stripes are decoded a band at a time by the painter
  }
  const int64_t bytes = decoded_bytes(bpp, int64_t(std::max(p.w, 0)) * std::max(p.h, 0));
  if (bytes <= kBandBytes) return;
  decode_reservation room(packet->wndw, heap_bytes(bytes), true);
  const auto decode = [&](void** out, jrt_free_fn* out_free) {
    return decompress_patch(p.p, bpp, p.w, p.x, p.y, p.h, p.length, out, out_free,
                            p.codec_param);
  };
  if (!room.ok() || !decode_into_patch(packet, decode)) {
    packet->decode_outcome = room.ok() ? dp::kUndecodable : dp::kOverBound;
    p.free_fn(p.p);
    p.p = nullptr;
    return;
  }
  // The queue counts the rows from here.
  p.length = int32_t(bytes);
  packet->rows_whole = 1;
}

paint_stage::paint_stage(const painter_settings& settings, const std::atomic<int32_t>& quit)
    : m_settings(settings), m_quit(quit) {}

void paint_stage::restart_frame(wndw* w) {
  w->udp_in_progress.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<Mutex> hold(w->window_lock);
    w->patches_painted = 0;
  }
  if (auto drop = receiver_window_backend().DropPatches) drop(w);
}

bool paint_stage::turn(dp* packet) {
  try {
    if (handle_packet(packet)) return true;
  } catch (const std::bad_alloc&) {
    // Sizes from the wire made the backend ask for more than there is: that session ends, the
    // painter goes on with the others.
    if (packet->wndw) {
      receiver_end_session(packet->wndw, "no memory for what the sender announced");
    }
  }
  dp_release(packet);
  return false;
}

// True when bands of the packet are left for later turns.
bool paint_stage::handle_packet(dp* packet) {
  const window_backend& backend = receiver_window_backend();
  wndw* w = packet->wndw;
  if (w && !w->initialised && packet->type != DP_NEW_WINDOW && packet->type != DP_QUIT) {
    // A record without a destination is offered to the backend again with each of its packets.
    backend.InitializeWindow(w);
  }
  if (w && (packet->type == DP_PIXELS || packet->type == DP_FRAME_END)) {
    // Checked under the lock too: with several painter threads two packets of one window may be
    // handled at once.
    std::lock_guard<Mutex> hold(w->window_lock);
    const bool udp = packet->from_udp != 0;
    if (w->key_stream != packet->stream || w->key_frame != packet->frame || w->key_udp != udp) {
      if (udp && !w->key_udp && w->key_stream == 0 &&
          (w->patches_painted > 0 || w->patches_expected >= 0)) {
        // A main-stream TCP frame of the window is being painted: a datagram cannot cut it short.
        receiver_refusals().udp_off_road.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      w->key_udp = udp;
      w->patches_painted = 0;
      w->patches_expected = -1;
      w->frame_damaged = 0;
      w->frame_partial = 0;
      w->key_stream = packet->stream;
      w->key_frame = packet->frame;
    }
  }

  switch (packet->type) {
    case DP_NEW_WINDOW:
      if (w) backend.InitializeWindow(w);
      break;
    case DP_SIZE:
      if (w) {
        std::lock_guard<Mutex> hold(w->window_lock);
        if (w->appWindow != w->localWindow) backend.ResizeHook(w);
        w->width = packet->u.geom.w;
        w->height = packet->u.geom.h;
      }
      break;
    case DP_GEOMETRY:
      if (w) change_geometry(w, packet->u.geom.w, packet->u.geom.h);
      break;
    case DP_PIXELS:
      if (w) {
        if (packet->is_tiles) {
          paint_tile(packet);
        } else {
          return paint_pixels(packet);
        }
      }
      break;
    case DP_FRAME_END:
      if (w) frame_end(packet);
      break;
    case DP_QUIT:  // the painter that owns the stage stops on it
      break;
    case DP_VISIBLE_REGION:
      if (w) {
        std::lock_guard<Mutex> hold(w->window_lock);
        delete w->visible_region;
        w->visible_region = packet->u.vble.reg;
        packet->u.vble.reg = nullptr;
        if (backend.RegionChanged) backend.RegionChanged(w);
      }
      break;
    case DP_ACK:
      acknowledge(packet);
      break;
    default:
      vlog.trace("unknown object on master list\n");
      break;
  }
  return false;
}

// damaged: the patch failed to decode. It still counts toward its frame (so the frame ends),
// but the frame is marked: a backend that counts shown frames does not count it.
void paint_stage::count_painted(wndw* w, bool may_swap, bool damaged) {
  std::lock_guard<Mutex> hold(w->window_lock);
  ++w->patches_painted;
  if (damaged) w->frame_damaged = 1;
  if (may_swap && w->patches_painted == w->patches_expected) swap(w);
}

// The stripe is dropped; it still counts toward its frame, so the frame is shown.
void paint_stage::decode_failed(wndw* w, int32_t width, int32_t height) {
  receiver_refusals().undecodable.fetch_add(1, std::memory_order_relaxed);
  // The likely cause is told once per process.
  if (m_decode_failures.fetch_add(1, std::memory_order_relaxed) == 0 && vlog.first_time()) {
    vlog.always("%s",
                "HBQ: stripes from the sender fail to decode: the codec settings of the "
                "sender and this viewer likely differ (HBQ_USE_RLE)\n");
  }
  decode_warning().warn(__LINE__,
                        "HBQ: compression decoder returns error (window %x, %dx%d stripe "
                        "dropped)",
                        w->appWindow, width, height);
  count_painted(w, true, true);
}

bool paint_stage::paint_pixels(dp* packet) {
  wndw* w = packet->wndw;
  auto& p = packet->u.p;
  w->udp_in_progress.store(0, std::memory_order_relaxed);
  if (packet->decode_outcome != dp::kDecoded) {
    if (packet->decode_outcome == dp::kUndecodable) {
      decode_failed(w, p.w, p.h);
    } else {
      count_painted(w, true, true);  // over the session's bound: dropped, the frame still ends
    }
    return false;
  }
  const bool coded = p.codec_param >= 1 && p.p;
  const int64_t stripe_bytes = int64_t(4) * std::max(p.w, 0) * std::max(p.h, 0);
  // A stripe larger than a band is painted a band per turn, whatever its codec, so that another
  // session waits one band, not the whole stripe.
  const bool large = stripe_bytes > kBandBytes && receiver_bpp.load(std::memory_order_relaxed) == 4;
  if (large && coded && jrt_codecs.DecompressPatch == rle_decompress) return paint_band(packet);
  if (large && (packet->rows_whole || (!coded && p.p && p.length >= stripe_bytes))) {
    packet->rows_whole = 1;
    return paint_rows(packet);
  }
  decode_reservation room(coded ? w : nullptr, heap_bytes(stripe_bytes));
  if (!room.ok()) {
    count_painted(w, true, true);  // over the session's bound: dropped, the frame still ends
    return false;
  }
  const auto decode = [&](void** out, jrt_free_fn* out_free) {
    return decompress_patch(p.p, receiver_bpp.load(std::memory_order_relaxed), p.w, p.x, p.y, p.h,
                            p.length, out, out_free, p.codec_param);
  };
  if (coded && !decode_into_patch(packet, decode)) {
    decode_failed(w, p.w, p.h);
    return false;
  }
  if (large && coded) {
    // Not decoded ahead (a producer that does not): decoding it whole is this turn, charged to
    // the session; its rows are painted a band per turn from the next one.
    packet->rows_whole = 1;
    p.length = int32_t(stripe_bytes);
    return true;
  }
  if (paint_decoded(packet, room, 0, nullptr)) {
    receiver_traffic_counters().tcp_stripes_painted.fetch_add(1, std::memory_order_relaxed);
  }
  count_painted(w, true, false);
  return false;
}

int32_t paint_stage::next_band_rows(const dp* packet) const {
  const auto& p = packet->u.p;
  const int64_t budget = int64_t(std::max(m_settings.turn_budget_us, 0)) * 1000;
  const int32_t rows = band_rows_within(
      p.w, m_ticks_per_mpixel.load(std::memory_order_relaxed),
      budget * zyk::platform::kTicksPerSecond / 1000000000);
  return std::min(rows, p.h - packet->rows_painted);
}

void paint_stage::measured(int64_t pixels, int64_t started) {
  if (m_settings.turn_budget_us <= 0) return;
  const int64_t ticks = zyk::platform::monotonic_ticks() - started;
  m_ticks_per_mpixel.store(
      painting_estimate(m_ticks_per_mpixel.load(std::memory_order_relaxed), pixels, ticks),
      std::memory_order_relaxed);
}

// The next band of a large stripe (rows sized by next_band_rows), filled by fill into a buffer of
// its own (the backend may keep it) and painted as its own rectangle of the window; true while
// rows are left.
template <class Fill>
bool paint_stage::paint_next_band(dp* packet, Fill fill) {
  wndw* w = packet->wndw;
  auto& p = packet->u.p;
  const int64_t started = zyk::platform::monotonic_ticks();
  const int32_t rows = next_band_rows(packet);
  const size_t bytes = size_t(4) * size_t(p.w) * size_t(rows);
  decode_reservation room(w, heap_bytes(int64_t(bytes)));
  if (!room.ok()) {
    count_painted(w, true, true);  // over the session's bound: the rest is dropped, the frame ends
    return false;
  }
  void* band = receiver_stripe_pool().take(bytes);
  if (!band) {
    decode_failed(w, p.w, p.h);  // the rows painted so far stay; the frame is marked damaged
    return false;
  }
  fill(band, rows);
  room.give_back();  // the backend counts what it keeps
  if (paint_patch(w, p.x, p.y + packet->rows_painted, p.w, rows, 0, band,
                  zyk::buffer_pool::release, nullptr)) {
    zyk::buffer_pool::release(band);
  }
  measured(int64_t(p.w) * rows, started);
  packet->rows_painted += rows;
  if (packet->rows_painted < p.h) return true;
  receiver_traffic_counters().tcp_stripes_painted.fetch_add(1, std::memory_order_relaxed);
  count_painted(w, true, false);
  return false;
}

// The next band of a large stripe whose pixels the packet holds as rows.
bool paint_stage::paint_rows(dp* packet) {
  auto& p = packet->u.p;
  const size_t row_bytes = size_t(4) * size_t(p.w);
  return paint_next_band(packet, [&](void* band, int32_t rows) {
    std::memcpy(band, static_cast<const uint8_t*>(p.p) + row_bytes * size_t(packet->rows_painted),
                row_bytes * size_t(rows));
  });
}

// The next band of a large run-length stripe. The whole stripe is checked before its first band
// is painted, so a stripe the decoder would refuse paints nothing. Runs never cross a row end
// when the sender is honest; one that does is split at the band's end.
bool paint_stage::paint_band(dp* packet) {
  auto& p = packet->u.p;
  if (packet->rows_painted == 0) {
    const bool claim = run_length_claim_ok(p.w, p.h, p.length);
    if (!claim) receiver_refusals().tile_claims.fetch_add(1, std::memory_order_relaxed);
    if (!claim || p.h > JRT_MAX_DIMENSION || p.w > JRT_MAX_DIMENSION ||
        decoded_bytes(4, int64_t(p.w) * p.h) < 0 ||
        !rle_covers(p.p, p.length, uint64_t(p.w) * uint64_t(p.h))) {
      decode_failed(packet->wndw, p.w, p.h);
      return false;
    }
  }
  return paint_next_band(packet, [&](void* band, int32_t rows) {
    rle_decode_next(p.p, &packet->next_run, uint64_t(p.w) * uint64_t(rows), band);
  });
}

void paint_stage::paint_tile(dp* packet) {
  wndw* w = packet->wndw;
  auto& p = packet->u.p;
  if (packet->decode_outcome == dp::kDecoded && p.codec_param >= 1 && p.p) {
    packet->decode_outcome = decode_tile(packet, false);
  }
  if (packet->decode_outcome != dp::kDecoded) {
    if (packet->decode_outcome == dp::kUndecodable) {
      m_decode_failures.fetch_add(1, std::memory_order_relaxed);
      receiver_refusals().undecodable.fetch_add(1, std::memory_order_relaxed);
      decode_warning().warn(__LINE__,
                            "HBQ: tile decoder returns error (window %x, tile at %d,%d dropped)",
                            w->appWindow, p.x, p.y);
    }
    count_painted(w, false, true);
    return;
  }
  const tile_geometry geometry = tile_geometry_of(packet);
  decode_reservation decoded;  // given back already: the backend counts what it keeps
  // Counted only for a tile from a datagram, not one that came over TCP.
  if (paint_decoded(packet, decoded, p.mcus, &geometry) && p.mcus >= 0) {
    receiver_traffic_counters().udp_tiles_painted.fetch_add(1, std::memory_order_relaxed);
  }
  count_painted(w, false, false);  // a tile never swaps: the frame's end does
}

bool paint_stage::paint_decoded(dp* packet, decode_reservation& room, int32_t mcus,
                                const tile_geometry* tile) {
  auto& p = packet->u.p;
  if (!p.p) return false;
  void* pixels = p.p;
  jrt_free_fn pixels_free = p.free_fn;
  p.p = nullptr;
  room.give_back();  // the backend counts what it keeps
  if (paint_patch(packet->wndw, p.x, p.y, p.w, p.h, mcus, pixels, pixels_free, tile) &&
      pixels_free) {
    pixels_free(pixels);
  }
  return true;
}

void paint_stage::frame_end(dp* packet) {
  wndw* w = packet->wndw;
  const auto& e = packet->u.eof;
  std::lock_guard<Mutex> hold(w->window_lock);
  w->dirty_x = e.x;
  w->dirty_y = e.y;
  w->dirty_w = e.w;
  w->dirty_h = e.h;
  w->frame_partial = e.mcus_missing > 0 ? 1 : 0;
  if (w->patches_painted >= e.count) {
    swap(w);
  } else {
    w->patches_expected = e.count;
  }
}

void paint_stage::swap(wndw* w) {
  if (region_superseded(w->visible_region, w->key_frame, w->dirty_x, w->dirty_y, w->dirty_w,
                        w->dirty_h)) {
    delete w->visible_region;
    w->visible_region = nullptr;
  }
  if (!quitting()) receiver_window_backend().DoSwap(w);
  w->patches_painted = 0;
  w->patches_expected = -1;
  w->frame_damaged = 0;
  w->frame_partial = 0;
  w->buffer_index ^= 1;
}

void paint_stage::change_geometry(wndw* w, int32_t width, int32_t height) {
  const window_backend& backend = receiver_window_backend();
  std::lock_guard<Mutex> hold(w->window_lock);
  if (w->appWindow != w->localWindow) backend.ResizeHook(w);
  if (width != w->width || height != w->height) {
    backend.ReleaseWindowBuffers(w);
    w->width = width;
    w->height = height;
    backend.ConfigureWindow(w);
  }
}

void paint_stage::acknowledge(const dp* packet) {
  ack_msg ack;
  if (const wndw* w = packet->wndw) {
    ack.mcus_remaining = uint8_t(w->mcus_remaining.load(std::memory_order_relaxed));
    ack.percent = uint8_t(w->percent.load(std::memory_order_relaxed));
  } else {
    // No record: nothing of the window is missing.
    ack.mcus_remaining = 0;
    ack.percent = 100;
  }
  ack.socket = uint32_t(packet->u.ack.socket);
  ack.frame = packet->frame;
  ack.seq = g_ack_seq.load(std::memory_order_relaxed);
  const auto bytes = jrt_encoded(ack);
  if (!packet->session || packet->session->ended()) return;  // the session is over: dropped
  const ssize_t sent = packet->session->send_once(bytes.data(), bytes.size());
  if (sent < ssize_t(bytes.size())) {
    if (!packet->session->ended()) vlog.every_second().always("problem writing ACK\n");
    return;
  }
  g_ack_seq.fetch_add(1, std::memory_order_relaxed);
}

int paint_stage::paint_patch(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height,
                             int32_t mcus, void* pixels, jrt_free_fn pixels_free,
                             const tile_geometry* tile) {
  if (g_paint_log_time == 0) g_paint_log_time = elapsed_seconds();
  const int result =
      receiver_window_backend().PaintPix(w, x, y, width, height, mcus, pixels, pixels_free, tile);
  g_paint_pixel_count += int64_t(width) * height;
  if (g_paint_pixel_count > kPaintLogPixels) {
    const float now = elapsed_seconds();
    const float seconds = now - g_paint_log_time;
    vlog.trace("%f seconds elapsed put %f megapixels/sec\n", double(seconds),
               double(g_paint_pixel_count) / (double(seconds) * 1000000.0));
    g_paint_log_time = now;
    g_paint_pixel_count = 0;
  }
  return result;
}
