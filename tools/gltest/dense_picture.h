// The picture gltest --dense draws: a full-screen window whose every pixel changes every frame,
// with detail at every scale (colour gradients, a hard-edged grid, per-pixel noise), so that
// neither the patch codec's unchanged-area skipping nor run-length nor JPEG finds it easy.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace gltest {

inline constexpr int kDenseWidth = 1920;
inline constexpr int kDenseHeight = 1080;
// The picture is larger than the window by the span the window's view wanders over, so each
// frame shows a shifted part of it and nothing stays in place between frames.
inline constexpr int kDenseWander = 256;
inline constexpr int kDensePictureWidth = kDenseWidth + kDenseWander;
inline constexpr int kDensePictureHeight = kDenseHeight + kDenseWander;

struct dense_offset {
  int x, y;
};

// Steps that are odd and differ, so consecutive frames never share an offset in either axis.
inline dense_offset dense_offset_at(int frame) {
  return {(frame * 13) % kDenseWander, (frame * 7) % kDenseWander};
}

// RGBA bytes in memory order, kDensePictureWidth x kDensePictureHeight, bottom row first.
inline std::vector<uint32_t> dense_picture() {
  std::vector<uint32_t> out(size_t(kDensePictureWidth) * kDensePictureHeight);
  uint32_t noise = 0x9E3779B9u;
  for (int y = 0; y < kDensePictureHeight; ++y) {
    for (int x = 0; x < kDensePictureWidth; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const double fx = x / 97.0, fy = y / 61.0;
      const bool grid = x % 37 == 0 || y % 29 == 0;
      int c[3] = {int(128 + 90 * std::sin(fx + 0.7 * fy)), int(128 + 90 * std::sin(0.6 * fx - fy)),
                  int(128 + 90 * std::cos(0.4 * fx + 1.3 * fy))};
      for (int k = 0; k < 3; ++k) {
        c[k] += int((noise >> (8 * k)) & 0x3F) - 32;
        if (grid) c[k] = 255 - c[k];
        c[k] = c[k] < 0 ? 0 : c[k] > 255 ? 255 : c[k];
      }
      out[size_t(y) * kDensePictureWidth + x] =
          uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | 0xFF000000u;
    }
  }
  return out;
}

}  // namespace gltest
