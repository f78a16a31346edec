// Where the pixels of a decoded UDP tile go on the sender's screen. A tile is a run of MCUs in
// the window's MCU grid: it starts at its x on one MCU row and may wrap onto the rows above (the
// sender's images are bottom-up, so a tile's later MCU rows lie higher on screen). The decoder
// writes MCU row r of the tile at source rows [r * mcu_height, ...), each starting at column 0,
// the source's lowest row being the bottom of the tile's first MCU row. So a tile paints as up
// to three bands: its first row from x to the window's right edge, whole rows across the window,
// and a last, partial row from the window's left edge.
//
// Used by every backend that paints tiles, so they all lay tiles out alike. Pure arithmetic.
#pragma once

#include <algorithm>
#include <cstdint>

#include "receiver/engine/window.h"

// One band: screen columns [x0, x1) and screen rows [y0, y1) (counted from the top). Source row
// src_row (in memory order, bottom-up) holds the band's bottom screen row y1 - 1; source column 0
// holds screen column x0.
struct tile_band {
  int32_t x0 = 0, x1 = 0;
  int32_t y0 = 0, y1 = 0;
  int32_t src_row = 0;
};

struct tile_band_layout {
  tile_band bands[3];
  int count = 0;
};

// The bands of a tile at x, y of width x height decoded pixels (rows of width pixels, height of
// them) holding mcus MCUs, with the geometry of its own frame. Every band lies inside the
// source: no band reads a column at or past width or a row at or past height. mcus below 1 (a
// tile that came over TCP) paints the whole tile as one band.
inline tile_band_layout tile_bands(int32_t x, int32_t y, int32_t width, int32_t height,
                                   int32_t mcus, const tile_geometry& g) {
  tile_band_layout out;
  if (width < 1 || height < 1) return out;
  const int64_t mw = g.mcu_width, mh = g.mcu_height;
  // Levels are counted upward from the tile's top edge y: level v is screen row y - 1 - v.
  int64_t source = 0;  // next source row
  auto add = [&](int64_t c0, int64_t c1, int64_t l0, int64_t l1) {
    c1 = std::min(c1, c0 + width);      // never past the source's row
    l1 = std::min(l1, l0 + (height - source));  // never past its last row
    if (c0 >= c1 || l0 >= l1) return;
    tile_band& b = out.bands[out.count++];
    b.x0 = int32_t(c0);
    b.x1 = int32_t(c1);
    b.y0 = int32_t(y - l1);
    b.y1 = int32_t(y - l0);
    b.src_row = int32_t(source);
    source += l1 - l0;
  };
  if (mcus < 1 || mw < 1 || mh < 1) {
    add(x, int64_t(x) + width, -int64_t(height), 0);
    return out;
  }
  const int64_t right = int64_t(g.win_x) + g.win_w;
  const int64_t top = int64_t(height) - mh;  // the tile's top level
  // First band: the tile's first MCU row, whose top edge is at y.
  const int64_t first_low = std::max<int64_t>(-int64_t(height), -mh);
  add(x, std::min<int64_t>(int64_t(x) + width, right), first_low, 0);
  int64_t rest = int64_t(mcus) - (right - x + mw - 1) / mw;
  if (rest <= 0) return out;
  source = mh;
  int64_t b = first_low + mh;
  const int64_t across = (int64_t(g.win_w) + mw - 1) / mw;
  if (across >= 1 && rest >= across) {
    const int64_t k = rest / across;
    rest -= k * across;
    const int64_t l1 = std::min(b + k * mh, top);
    add(g.win_x, right, b, l1);
    b = std::max(b, l1);
  }
  if (rest > 0) add(g.win_x, g.win_x + rest * mw, b, top);
  return out;
}
