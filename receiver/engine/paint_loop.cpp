// The painter thread: decodes, paints through the window backend, counts what each window has
// painted, swaps complete frames and answers acknowledgement requests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/wire.h"
#include "platform/clock.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"

// Bytes per pixel handed to both decoders; each decode reads it afresh (relaxed), so a store here
// affects the next packet decoded.
std::atomic<int32_t> receiver_bpp{int32_t(JRT_BPP)};

// The three release functions share the jrt_free_fn shape and differ only in the message handed to
// free_checked; patch_free releases the calloc buffers made by decompress_patch and
// decompress_tiles.
void rthd_free(void* p) { free_checked(p, "Problem in rthd_free()\n"); }
void jpeglet_free(void* p) { free_checked(p, "Problem in jpeglet_free()\n"); }
void patch_free(void* p) { free_checked(p, "Problem in patch_free()\n"); }

namespace {

// Acknowledgements sent in full by the process (wraps at 65536).
std::atomic<uint16_t> g_ack_seq{0};

// Throughput log, painter thread only.
int64_t g_paint_pixel_count = 0;
// Zero means no measuring interval has started; paint_patch sets it on its first call.
float g_paint_log_time = 0;
// For scale: a 1920x1080 frame is 2,073,600 pixels, so a throughput line prints about every 25
// such frames.
constexpr int64_t kPaintLogPixels = 50000000;

rate_limited_warning g_decode_warning;

float elapsed_seconds() {
  // A function-local static, so seconds are counted from the first call, not from process start.
  static const int64_t origin = zyk::platform::monotonic_ticks();
  return float(double(zyk::platform::monotonic_ticks() - origin) / zyk::platform::kTicksPerSecond);
}

// bpp x width x height, or -1 when that is no size the receiver decodes into.
int64_t decoded_bytes(int64_t bpp, int64_t pixels) {
  // Only 1 to 4 bytes per pixel are accepted. Example: bpp 4 at 1920x1080 gives 8,294,400 bytes,
  // returned only if it is within kMaxDecodedBytes.
  if (bpp < 1 || bpp > 4 || pixels < 1) return -1;
  const int64_t bytes = bpp * pixels;
  return bytes <= kMaxDecodedBytes ? bytes : -1;
}

}  // namespace

int decompress_patch(const void* in, int32_t bpp, int32_t width, int32_t x, int32_t y,
                     int32_t height, int32_t length, void** out, jrt_free_fn* out_free,
                     int32_t codec_param) {
  *out = nullptr;
  *out_free = nullptr;
  // On every failure *out and *out_free stay null, and the caller keeps the coded payload.
  if (!in || !jrt_codecs.DecompressPatch) return 0;
  // Each dimension is bounded before the product is taken in 64 bits.
  if (width < 1 || width > JRT_MAX_DIMENSION || height < 1 || height > JRT_MAX_DIMENSION) {
    return 0;
  }
  const int64_t bytes = decoded_bytes(bpp, int64_t(width) * height);
  if (bytes < 0) return 0;
  // Zeroed: a codec that does not carry every byte (the run-length codec keeps no alpha) leaves
  // defined pixels.
  void* buffer = std::calloc(1, size_t(bytes));
  if (!buffer) return 0;
  if (!jrt_codecs.DecompressPatch(in, bpp, width, x, y, width, height, length, buffer,
                                  codec_param)) {
    // The buffer is released here on decoder failure, so nothing leaks into the outputs.
    patch_free(buffer);
    return 0;
  }
  *out = buffer;
  *out_free = patch_free;
  // On success the caller owns the buffer and must release it with *out_free.
  return 1;
}

int decompress_tiles(const void* in, int32_t bpp, int64_t pixel_count, int32_t length,
                     int32_t mcus, int32_t x_offset, int32_t row_width, void** out,
                     jrt_free_fn* out_free, int32_t /*codec_param*/) {
  *out = nullptr;
  *out_free = nullptr;
  if (!in || !jrt_codecs.DecompressTilesPatch || length < 1) return 0;
  // The decoder's x_offset must fall inside one row of row_width pixels.
  if (row_width < 1 || row_width > JRT_MAX_DIMENSION || x_offset < 0 || x_offset >= row_width) {
    return 0;
  }
  const int64_t bytes = decoded_bytes(bpp, pixel_count);
  if (bytes < 0) return 0;
  // Zeroed: a tile whose coded data runs out leaves the rest of the buffer defined.
  void* buffer = std::calloc(1, size_t(bytes));
  if (!buffer) return 0;
  if (!jrt_codecs.DecompressTilesPatch(in, bpp, int(pixel_count), length, mcus, x_offset,
                                       row_width, buffer)) {
    patch_free(buffer);
    return 0;
  }
  *out = buffer;
  *out_free = patch_free;
  return 1;
}

void Jrt_painter::paint_loop() {
  // quitting() is checked before each packet is taken, so the DP_QUIT packet is still handled and
  // dropped.
  while (!quitting()) {
    handle(next_packet());
  }
}

void Jrt_painter::handle(dp* packet) {
  const window_backend& backend = receiver_window_backend();
  wndw* w = packet->wndw;
  // A window whose initialisation has not succeeded is offered to the backend with every later
  // packet, except window creation and quit.
  if (w && !w->initialised && packet->type != DP_NEW_WINDOW && packet->type != DP_QUIT) {
    // A record without a destination is offered to the backend again with each of its packets.
    backend.InitializeWindow(w);
  }
  if (w && (packet->type == DP_PIXELS || packet->type == DP_FRAME_END) &&
      (w->key_stream != packet->stream || w->key_frame != packet->frame)) {
    w->window_lock.lock();
    w->patches_painted = 0;
    w->patches_expected = -1;
    w->window_lock.unlock();
    w->key_stream = packet->stream;
    w->key_frame = packet->frame;
  }

  switch (packet->type) {
    case DP_NEW_WINDOW:
      if (w) backend.InitializeWindow(w);
      break;
    case DP_SIZE:
      if (w) {
        w->window_lock.lock();
        // The resize hook runs only when the application and local windows differ; width and
        // height are updated either way.
        if (w->appWindow != w->localWindow) backend.ResizeHook(w);
        w->width = packet->u.geom.w;
        w->height = packet->u.geom.h;
        w->window_lock.unlock();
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
          paint_pixels(packet);
        }
      }
      break;
    case DP_FRAME_END:
      if (w) frame_end(packet);
      break;
    case DP_QUIT:
      m_quit.store(1, std::memory_order_release);
      break;
    case DP_VISIBLE_REGION:
      if (w) {
        // The packet's region replaces the window's, and its pointer is nulled so drop_packet
        // cannot free the region now owned by the window.
        delete w->visible_region;
        w->visible_region = packet->u.vble.reg;
        packet->u.vble.reg = nullptr;
      }
      break;
    case DP_ACK:
      acknowledge(packet);
      break;
    default:
      zyk_inform(stderr, "unknown object on master list\n");
      break;
  }
  // Every packet, of any type, is dropped here once handled.
  drop_packet(packet);
}

void Jrt_painter::count_painted(wndw* w, bool may_swap) {
  w->window_lock.lock();
  ++w->patches_painted;
  // This covers a frame end that arrived first. Example: the frame end sets expected to 5 with 3
  // painted; the fourth patch makes 4 and the fifth makes 5, which swaps. The swap runs with
  // window_lock held.
  if (may_swap && w->patches_painted == w->patches_expected) swap(w);
  w->window_lock.unlock();
}

void Jrt_painter::paint_pixels(dp* packet) {
  wndw* w = packet->wndw;
  auto& p = packet->u.p;
  // Cleared before decoding, so a stripe that then fails still clears the flag.
  w->udp_in_progress.store(0, std::memory_order_relaxed);
  // codec_param of 1 or more marks a coded payload; 0 means raw pixels.
  if (p.codec_param >= 1 && p.p) {
    void* decoded;
    jrt_free_fn decoded_free;
    if (!decompress_patch(p.p, receiver_bpp.load(std::memory_order_relaxed), p.w, p.x, p.y, p.h,
                          p.length, &decoded, &decoded_free, p.codec_param)) {
      // The stripe is dropped; it still counts toward its frame, so the frame is shown.
      m_decode_failures.fetch_add(1, std::memory_order_relaxed);
      g_decode_warning.warn(__FILE__, __LINE__,
                            "HBQ: compression decoder returns error (window %x, %dx%d stripe "
                            "dropped)",
                            w->appWindow, p.w, p.h);
      count_painted(w, true);
      return;
    }
    // The coded payload is freed and replaced by the decoded one, and codec_param is zeroed so the
    // packet is never decoded twice.
    p.free_fn(p.p);
    p.p = decoded;
    p.free_fn = decoded_free;
    p.codec_param = 0;
  }
  if (p.p) {
    void* pixels = p.p;
    jrt_free_fn pixels_free = p.free_fn;
    // The packet gives up the pointer before painting. A non-zero result from paint_patch frees
    // the buffer here; zero leaves it with the backend, which was handed pixels_free.
    p.p = nullptr;
    if (paint_patch(w, p.x, p.y, p.w, p.h, 0, pixels, pixels_free, nullptr) && pixels_free) {
      pixels_free(pixels);
    }
  }
  count_painted(w, true);
}

void Jrt_painter::paint_tile(dp* packet) {
  wndw* w = packet->wndw;
  auto& p = packet->u.p;
  tile_geometry geometry = packet->tile;
  if (p.mcus < 0) {
    // A tile that came over TCP is decoded whole (MCU count 0 tells the decoder so) and painted
    // as one band of its own width.
    geometry = {p.x, p.w, p.w, p.h};
  }
  if (p.codec_param >= 1 && p.p) {
    int64_t pixel_count;
    int32_t x_offset;
    if (p.mcus < 0) {
      // Room for the partial MCUs at the tile's right and bottom edges.
      pixel_count = (int64_t(p.h) + 2 * 16) * (int64_t(p.w) + 16);
      x_offset = 0;
    } else {
      // Example: h=64, mcu_height 16, mcu_width 16, win_w 640 gives (64+32)*(16+640) = 62,976
      // pixels. x_offset is the tile's column inside its band.
      pixel_count = (int64_t(p.h) + 2 * int64_t(geometry.mcu_height)) *
                    (int64_t(geometry.mcu_width) + geometry.win_w);
      x_offset = p.x - geometry.win_x;
    }
    void* decoded;
    jrt_free_fn decoded_free;
    const bool sane = p.w >= 1 && p.h >= 1 && p.w <= JRT_MAX_DIMENSION &&
                      p.h <= JRT_MAX_DIMENSION && geometry.mcu_width >= 1 &&
                      geometry.mcu_height >= 1;
    if (!sane ||
        !decompress_tiles(p.p, receiver_bpp.load(std::memory_order_relaxed), pixel_count,
                          p.length, p.mcus < 0 ? 0 : p.mcus, x_offset,
                          p.mcus < 0 ? p.w : geometry.win_w,
                          &decoded, &decoded_free, p.codec_param)) {
      m_decode_failures.fetch_add(1, std::memory_order_relaxed);
      g_decode_warning.warn(__FILE__, __LINE__,
                            "HBQ: tile decoder returns error (window %x, tile at %d,%d dropped)",
                            w->appWindow, p.x, p.y);
      // A failed tile still counts toward the frame but never swaps, as with painted tiles.
      count_painted(w, false);
      return;
    }
    p.free_fn(p.p);
    p.p = decoded;
    p.free_fn = decoded_free;
    p.codec_param = 0;
  }
  if (p.p) {
    void* pixels = p.p;
    jrt_free_fn pixels_free = p.free_fn;
    p.p = nullptr;
    if (paint_patch(w, p.x, p.y, p.w, p.h, p.mcus, pixels, pixels_free, &geometry) &&
        pixels_free) {
      pixels_free(pixels);
    }
  }
  count_painted(w, false);  // a tile never swaps: the frame's end does
}

// The dirty rectangle for DoSwap is recorded under the lock, ahead of the swap decision.
void Jrt_painter::frame_end(dp* packet) {
  wndw* w = packet->wndw;
  const auto& e = packet->u.eof;
  w->window_lock.lock();
  w->dirty_x = e.x;
  w->dirty_y = e.y;
  w->dirty_w = e.w;
  w->dirty_h = e.h;
  // Every patch was already counted, so the frame swaps now; otherwise the count is left for
  // count_painted to reach.
  if (w->patches_painted >= e.count) {
    swap(w);
  } else {
    w->patches_expected = e.count;
  }
  w->window_lock.unlock();
}

void Jrt_painter::swap(wndw* w) {
  // Skipping DoSwap while quitting still resets the counts and flips buffer_index, so the two stay
  // consistent.
  if (!quitting()) receiver_window_backend().DoSwap(w);
  w->patches_painted = 0;
  w->patches_expected = -1;
  // Alternates between 0 and 1 on each swap.
  w->buffer_index ^= 1;
}

void Jrt_painter::change_geometry(wndw* w, int32_t width, int32_t height) {
  const window_backend& backend = receiver_window_backend();
  w->window_lock.lock();
  if (w->appWindow != w->localWindow) backend.ResizeHook(w);
  // Buffers are released and the window reconfigured only on a real size change; the resize hook
  // runs regardless.
  if (width != w->width || height != w->height) {
    backend.ReleaseWindowBuffers(w);
    w->width = width;
    w->height = height;
    backend.ConfigureWindow(w);
  }
  w->window_lock.unlock();
}

void Jrt_painter::acknowledge(const dp* packet) {
  ack_msg ack;
  if (const wndw* w = packet->wndw) {
    // Truncated to 8 bits for the message.
    ack.mcus_remaining = uint8_t(w->mcus_remaining.load(std::memory_order_relaxed));
    ack.percent = uint8_t(w->percent.load(std::memory_order_relaxed));
  } else {
    // No record: nothing of the window is missing.
    ack.mcus_remaining = 0;
    ack.percent = 100;
  }
  ack.socket = uint32_t(packet->u.ack.socket);
  ack.frame = packet->frame;
  // The sequence number advances only after a full send, so a failed acknowledgement's number is
  // reused by the next one.
  ack.seq = g_ack_seq.load(std::memory_order_relaxed);
  const auto bytes = jrt_encoded(ack);
  if (!packet->session || packet->session->ended()) return;  // the session is over: dropped
  const ssize_t sent = packet->session->send_once(bytes.data(), bytes.size());
  // A short write is reported only while the session is still open; a write cut short by the
  // session ending stays silent.
  if (sent < ssize_t(bytes.size())) {
    if (!packet->session->ended()) std::fputs("problem writing ACK\n", stderr);
    return;
  }
  g_ack_seq.fetch_add(1, std::memory_order_relaxed);
}

int Jrt_painter::paint_patch(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height,
                             int32_t mcus, void* pixels, jrt_free_fn pixels_free,
                             const tile_geometry* tile) {
  if (g_paint_log_time == 0) g_paint_log_time = elapsed_seconds();
  const int result =
      receiver_window_backend().PaintPix(w, x, y, width, height, mcus, pixels, pixels_free, tile);
  // Counted even when the backend reports failure. Example: 50,000,001 pixels over 2 s logs 25
  // megapixels/sec.
  g_paint_pixel_count += int64_t(width) * height;
  if (g_paint_pixel_count > kPaintLogPixels) {
    const float now = elapsed_seconds();
    const float seconds = now - g_paint_log_time;
    std::fprintf(stderr, "%f seconds elapsed put %f megapixels/sec\n", double(seconds),
                 double(g_paint_pixel_count) / (double(seconds) * 1000000.0));
    g_paint_log_time = now;
    // The interval restarts from now, so each line reports only its own 50-million-pixel span.
    g_paint_pixel_count = 0;
  }
  return result;
}
