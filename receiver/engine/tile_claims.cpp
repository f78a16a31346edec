#include "receiver/engine/tile_claims.h"

#include <algorithm>

#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/wire.h"

namespace {

bool side_ok(int32_t v) { return v >= 1 && v <= JRT_MAX_DIMENSION; }

int64_t blocks_of(int64_t w, int64_t h) { return ((w + 7) / 8) * ((h + 7) / 8); }

// A tile over TCP is decoded whole: its area, in blocks, is what its bytes can code.
int64_t tcp_tile_pixels(const tile_claim& c) {
  if (!side_ok(c.w) || !side_ok(c.h)) return -1;
  const int64_t budget = kBlocksPerCodedByte * c.length;
  if (blocks_of(c.w, c.h) > budget) return -1;
  if (c.coded_w > 0 && blocks_of(c.coded_w, c.coded_h) > budget) return -1;
  // Room for the partial MCUs at the tile's right and bottom edges.
  return std::max((int64_t(c.h) + 2 * 16) * (int64_t(c.w) + 16), int64_t(c.coded_w) * c.coded_h);
}

// A UDP tile's MCUs run along rows of its frame's window from its column: its height is the MCU
// rows they reach (and one more either side, for a partial first row and the decoder's wrap).
int64_t udp_tile_pixels(const tile_claim& c) {
  const tile_geometry& g = c.geometry;
  if (!side_ok(c.w) || !side_ok(c.h) || !side_ok(g.win_w) || g.mcu_width < 1 ||
      g.mcu_height < 1 || g.mcu_width > 16 || g.mcu_height > 16) {
    return -1;
  }
  const int64_t x_offset = int64_t(c.x) - g.win_x;
  if (x_offset < 0 || x_offset >= g.win_w) return -1;
  if (c.mcus < 1 || c.mcus > kBlocksPerCodedByte * c.length) return -1;
  const int64_t across = (int64_t(g.win_w) + g.mcu_width - 1) / g.mcu_width;
  const int64_t rows = (x_offset / g.mcu_width + c.mcus + across - 1) / across;
  const int64_t tallest = (rows + 2) * g.mcu_height;
  if (c.h > tallest || c.coded_h > tallest || c.coded_w > int64_t(g.win_w) + g.mcu_width) {
    return -1;
  }
  return std::max((int64_t(c.h) + 2 * g.mcu_height) * (int64_t(g.mcu_width) + g.win_w),
                  int64_t(c.coded_w) * c.coded_h);
}

}  // namespace

int64_t tile_decode_pixels(const tile_claim& c) {
  if (c.length < 1) return -1;
  return c.mcus < 0 ? tcp_tile_pixels(c) : udp_tile_pixels(c);
}

bool run_length_claim_ok(int32_t width, int32_t height, int32_t length) {
  return length > 0 && int64_t(width) * height <= kRleMostPixelsPerByte * length;
}

bool jpeglet_size(const void* jpeglet, int32_t length, int32_t* width, int32_t* height) {
  const auto* b = static_cast<const uint8_t*>(jpeglet);
  if (!b || length < 8 || b[0] != 0xFF || b[1] != 0xDE) return false;
  const int32_t h = b[4] << 8 | b[5], w = b[6] << 8 | b[7];
  if (w < 1 || h < 1) return false;
  *width = w;
  *height = h;
  return true;
}
