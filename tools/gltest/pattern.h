// The known pixels gltest draws: window w, frame f, at (x, y) of a width x height window, y
// counted from the bottom (GL's order). Shared by the program and the tests that check captures.
#pragma once

#include <cstdint>

namespace gltest {

struct rgb {
  uint8_t r, g, b;
  bool operator==(const rgb&) const = default;
};

inline rgb pattern(int w, int f, int x, int y, int width, int height) {
  if (x < width / 4) return {0xFF, 0x00, static_cast<uint8_t>(40 * w)};
  if (y < height / 2) return {static_cast<uint8_t>(f), 0x80, 0x10};
  return {0x10, static_cast<uint8_t>(f), static_cast<uint8_t>(0x80 + w)};
}

// Most windows a gltest run makes (more than the interceptor's table holds).
inline constexpr int kMaxWindows = 66;

// Window sizes: distinct for the first four windows, heights that are no multiple of the stripe
// count; windows after them are small and alike.
inline int window_width(int w) { return w < 4 ? 320 - 40 * w : 48; }
inline int window_height(int w) { return w < 4 ? 242 - 30 * w : 40; }
inline int window_x(int w) { return w < 4 ? 20 + 300 * w : 60 * (w % 20); }
inline int window_y(int w) { return w < 4 ? 20 : 300 + 50 * (w / 20); }

}  // namespace gltest
