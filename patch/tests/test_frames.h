// Synthetic BGRA frames for codec tests and benchmarks (header-only; tests and bench/ share it).
//   gears_frame: what a GL demo reads back, a few flat-shaded gears on black (long runs, few
//                colours, hard edges).
//   mixed_frame: gradients, block edges, text-like strokes and a noise band (the hard cases).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace test_frames {

struct Bgra {
  uint8_t b, g, r, a;
};

inline void put(std::vector<uint8_t>& f, int w, int x, int y, Bgra c) {
  uint8_t* p = &f[(size_t(y) * w + x) * 4];
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = c.a;
}

inline std::vector<uint8_t> gears_frame(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 4, 0);
  for (size_t i = 3; i < f.size(); i += 4) f[i] = 0xFF;
  struct Gear {
    double cx, cy, r_in, r_out, hole;
    int teeth;
    Bgra colour;
  };
  const double s = std::min(w, h) / 300.0;
  const Gear gears[] = {
      {w * 0.42, h * 0.58, 80 * s, 95 * s, 20 * s, 20, {0, 0, 204, 255}},
      {w * 0.42 + 125 * s, h * 0.58, 40 * s, 55 * s, 10 * s, 10, {0, 204, 0, 255}},
      {w * 0.42 + 110 * s, h * 0.58 - 115 * s, 35 * s, 50 * s, 13 * s, 10, {204, 51, 51, 255}},
  };
  const double pi = 3.14159265358979323846;
  for (const Gear& g : gears) {
    const int x0 = std::max(0, int(g.cx - g.r_out)), x1 = std::min(w - 1, int(g.cx + g.r_out));
    const int y0 = std::max(0, int(g.cy - g.r_out)), y1 = std::min(h - 1, int(g.cy + g.r_out));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - g.cx, dy = y - g.cy, r = std::sqrt(dx * dx + dy * dy);
        if (r < g.hole || r > g.r_out) continue;
        const double a = std::atan2(dy, dx) + pi;  // 0 .. 2 pi
        const double phase = std::fmod(a * g.teeth / (2 * pi), 1.0);
        const bool tooth = phase < 0.5;
        if (r > g.r_in && !tooth) continue;
        // Flat shading: one shade per tooth face, as lit polygons read back.
        const int face = int(a * g.teeth / pi) % 4;
        const double shade = (r > g.r_in ? 0.7 : 1.0) - 0.08 * face;
        put(f, w, x, y,
            {uint8_t(g.colour.b * shade), uint8_t(g.colour.g * shade),
             uint8_t(g.colour.r * shade), 255});
      }
    }
  }
  return f;
}

inline std::vector<uint8_t> mixed_frame(int w, int h, unsigned seed = 7) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Bgra c{};
      const int band = y * 4 / h;  // four horizontal bands
      if (band == 0) {             // smooth gradients
        c = {uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)),
             uint8_t((x + y) & 0xFF), 255};
      } else if (band == 1) {  // flat blocks with hard edges
        const bool on = ((x / 24) + (y / 16)) % 2;
        c = on ? Bgra{40, 120, 200, 255} : Bgra{230, 230, 230, 255};
      } else if (band == 2) {  // page of text-like strokes
        c = {245, 245, 245, 255};
      } else {  // sensor-like noise
        c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255};
      }
      put(f, w, x, y, c);
    }
  }
  // Strokes: short dark dashes and bars in the text band, like glyph stems and crossbars.
  const int y_text = h / 2, y_end = std::min(h, 3 * h / 4);
  for (int line = y_text + 2; line + 10 < y_end; line += 14) {
    for (int x = 4; x + 8 < w; x += 9) {
      if (rng() % 5 == 0) continue;  // word gaps
      const int kind = rng() % 3;
      for (int k = 0; k < 10; ++k) {
        if (kind == 0) put(f, w, x + 1, line + k, {30, 30, 30, 255});
        if (kind == 1 && k < 6) put(f, w, x + k, line + 5, {30, 30, 30, 255});
        if (kind == 2 && k < 7) put(f, w, x + k / 2, line + k, {30, 30, 30, 255});
      }
    }
  }
  return f;
}

}  // namespace test_frames
