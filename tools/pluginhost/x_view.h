// --window: the framebuffer of the host's first window shown in an X window of its own.
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct _XDisplay;

class x_view {
 public:
  x_view() = default;
  ~x_view();
  x_view(const x_view&) = delete;
  x_view& operator=(const x_view&) = delete;

  // Opens the display named by DISPLAY and maps a width x height window; false (with a message
  // printed) when the display cannot be had or has no 24-bit true-colour visual.
  bool open(int width, int height);
  // Puts the pixels (B, G, R, X bytes, rows top-down, width apart) into the window.
  void show(const std::vector<uint32_t>& pixels);

 private:
  _XDisplay* m_display = nullptr;
  unsigned long m_window = 0;
  int m_width = 0, m_height = 0;
};
