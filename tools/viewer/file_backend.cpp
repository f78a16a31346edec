#include "tools/viewer/file_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "common/zyk_common.h"
#include "jrt/libjrt/wire.h"
#include "receiver/engine/session_bound.h"
#include "receiver/engine/tile_bands.h"
#include "receiver/engine/window.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One window's screen canvas (owned through wndw::patches; painter thread only).
struct canvas {
  int32_t width = 0;   // the sender's screen
  int32_t height = 0;
  std::vector<uint8_t> bgra;  // top-down
  bool frame_started = false;
  clock_type::time_point first_patch;
  bool painted_any = false;
  int32_t last_painted_frame = 0;  // the sender's number of the frame counted last
  int64_t held = 0;      // what bgra counts in the session's bound
  bool refused = false;  // the canvas for width x height did not fit: the window is not drawn
};

struct shared_figures {
  std::mutex lock;
  frame_image last;
  int64_t painted = 0;
  int64_t damaged = 0;  // frames with a patch that failed to decode: not counted as painted
  int64_t partial = 0;
  int32_t first_frame = 0;
  int32_t last_frame = 0;
  clock_type::time_point first_swap, last_swap;
  std::vector<double> assembly_ms;
  // The window whose session the last frame's copy counts in (none once that session ended:
  // the copy stays for the tool to read), and how much.
  wndw* last_owner = nullptr;
  int64_t last_held = 0;
};

shared_figures& figures() {
  static shared_figures& f = *new shared_figures;  // the painter may still run at exit
  return f;
}

canvas* canvas_of(wndw* w) { return static_cast<canvas*>(w->patches); }

// What all windows' canvases may take together: two of the largest screens a sender may
// announce (16384 x 16384). Zero-filled canvases are touched at once, so without a bound a
// sender announcing many huge windows would meet the kernel's out-of-memory killer rather than
// a failed allocation. Each canvas also counts in its session's bound.
constexpr int64_t kCanvasBudgetBytes = 2 * int64_t(JRT_MAX_DIMENSION) * JRT_MAX_DIMENSION * 4;
std::atomic<int64_t> g_canvas_budget{kCanvasBudgetBytes};
std::atomic<int64_t> g_canvas_bytes{0};

void drop_canvas(wndw* w, canvas* c) {
  g_canvas_bytes.fetch_sub(c->held);
  release_window_bytes(w, c->held);
  c->held = 0;
  c->bgra = {};
}

// Gives the window a canvas of width x height (none for 0 x 0). False when it would pass the
// session's bound or the process's budget, or cannot be allocated: the window is then not
// drawn (told once per size), and the session goes on with its other windows.
bool set_canvas(wndw* w, canvas* c, int32_t width, int32_t height) {
  const bool retry = c->refused && c->width == width && c->height == height;
  drop_canvas(w, c);
  c->width = width;
  c->height = height;
  c->refused = false;
  const int64_t bytes = int64_t(width) * height * 4;
  if (bytes <= 0) return true;
  const int64_t held = heap_bytes(bytes);
  const auto refuse = [&] {
    c->refused = true;
    if (!retry) report_window_refused(w, held, "canvas");
    return false;
  };
  if (g_canvas_bytes.fetch_add(held) + held > g_canvas_budget.load()) {
    g_canvas_bytes.fetch_sub(held);
    return refuse();
  }
  if (!hold_window_bytes(w, held)) {
    g_canvas_bytes.fetch_sub(held);
    return refuse();
  }
  try {
    c->bgra.assign(size_t(bytes), 0);
  } catch (const std::bad_alloc&) {
    g_canvas_bytes.fetch_sub(held);
    release_window_bytes(w, held);
    return refuse();
  }
  c->held = held;
  return true;
}

int configure_window(wndw* w);

void initialize_window(wndw* w) {
  if (!w->patches) w->patches = new (std::nothrow) canvas;
  if (!w->patches) return;  // offered again with the next packet
  w->localWindow = w->appWindow;
  w->draw_context = 1;
  w->initialised = 1;
  if (w->width > 0 && w->height > 0) configure_window(w);  // the geometry came first
}

// The window's size is the sender's screen (its geometry message); the canvas follows it.
int configure_window(wndw* w) {
  canvas* c = canvas_of(w);
  if (!c) return 0;
  const bool sane = w->width >= 1 && w->height >= 1 && w->width <= JRT_MAX_DIMENSION &&
                    w->height <= JRT_MAX_DIMENSION;
  return set_canvas(w, c, sane ? w->width : 0, sane ? w->height : 0) ? 1 : 0;
}

void release_buffers(wndw* w) {
  if (canvas* c = canvas_of(w)) set_canvas(w, c, 0, 0);
}

void nothing(wndw*) {}

// Copies source rows of row_length pixels (bottom-up: source row src_row is screen row y1 - 1)
// into the canvas rectangle [x0, x1) x [y0, y1), clipped to the canvas.
void blit(canvas* c, const uint8_t* src, int64_t row_length, int64_t src_row, int64_t x0,
          int64_t x1, int64_t y0, int64_t y1) {
  const int64_t c0 = std::max<int64_t>(x0, 0);
  const int64_t c1 = std::min<int64_t>(x1, c->width);
  if (c0 >= c1) return;
  for (int64_t row = std::max<int64_t>(y0, 0); row < std::min<int64_t>(y1, c->height); ++row) {
    const int64_t k = src_row + (y1 - 1 - row);
    std::memcpy(&c->bgra[size_t((row * c->width + c0) * 4)],
                src + size_t((k * row_length + (c0 - x0)) * 4), size_t((c1 - c0) * 4));
  }
}

// A stripe covers screen rows y to y + height - 1 counted from the top; its pixels come
// bottom-up (its first row in memory is its bottom row), width per row. A tile paints band by
// band along its MCU rows, with the geometry of its own frame. Clipped to the canvas. The engine
// releases the pixels (result 1).
int paint_pix(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
              void* pixels, jrt_free_fn, const tile_geometry* tile) {
  canvas* c = canvas_of(w);
  // A refused canvas is tried again (quietly) while its window paints: what held the room may
  // have gone.
  if (c && c->refused) set_canvas(w, c, c->width, c->height);
  if (!c || c->bgra.empty() || !pixels || width < 1 || height < 1) return 1;
  if (!c->frame_started) {
    c->frame_started = true;
    c->first_patch = clock_type::now();
  }
  const auto* src = static_cast<const uint8_t*>(pixels);
  if (mcus == 0 || !tile) {
    blit(c, src, width, 0, x, int64_t(x) + width, y, int64_t(y) + height);
    return 1;
  }
  const tile_band_layout layout = tile_bands(x, y, width, height, mcus, *tile);
  for (int i = 0; i < layout.count; ++i) {
    const tile_band& b = layout.bands[i];
    blit(c, src, width, b.src_row, b.x0, b.x1, b.y0, b.y1);
  }
  return 1;
}

// The frame's client rectangle (top-down screen coordinates) becomes the last frame.
void do_swap(wndw* w) {
  canvas* c = canvas_of(w);
  if (!c || c->bgra.empty()) return;
  const auto now = clock_type::now();
  const int32_t x0 = std::clamp(w->dirty_x, 0, c->width);
  const int32_t y0 = std::clamp(w->dirty_y, 0, c->height);
  const int32_t x1 = std::clamp(int32_t(int64_t(w->dirty_x) + w->dirty_w), x0, c->width);
  const int32_t y1 = std::clamp(int32_t(int64_t(w->dirty_y) + w->dirty_h), y0, c->height);

  shared_figures& f = figures();
  std::lock_guard<std::mutex> hold(f.lock);
  if (w->frame_damaged) {
    // Part of the frame failed to decode: what the canvas shows is not the sender's frame.
    ++f.damaged;
    c->frame_started = false;
    return;
  }
  const bool timed = c->frame_started;
  const clock_type::time_point first_patch = c->first_patch;
  // The copy counts in the window's session as its canvas does. One that does not fit is not
  // taken, and the previous one goes too (the frame is still counted).
  const size_t copy_bytes = size_t(x1 - x0) * size_t(y1 - y0) * 4;
  const int64_t copy_held = heap_bytes(int64_t(std::max(copy_bytes, f.last.bgra.capacity())));
  if (f.last_owner) release_window_bytes(f.last_owner, f.last_held);
  f.last_owner = nullptr;
  f.last_held = 0;
  const bool copy = hold_window_bytes(w, copy_held);
  if (copy) {
    f.last_owner = w;
    f.last_held = copy_held;
    f.last.width = x1 - x0;
    f.last.height = y1 - y0;
    f.last.bgra.resize(copy_bytes);
  } else {
    static Once_a_second not_kept;
    not_kept.print("HBQ: the last frame of window %x (%lld MiB) is not kept: it would pass its "
                   "session's bound\n",
                   w->appWindow, static_cast<long long>(copy_held >> 20));
    f.last = frame_image{};
  }
  for (int32_t r = y0; copy && r < y1; ++r) {
    std::memcpy(&f.last.bgra[size_t(r - y0) * size_t(f.last.width) * 4],
                &c->bgra[(size_t(r) * size_t(c->width) + size_t(x0)) * 4],
                size_t(f.last.width) * 4);
  }
  c->frame_started = false;
  // The engine swaps a UDP frame and then, on its own stream, the TCP copy of the same frame
  // when that arrives before the next UDP frame: the copy is shown (it may fill in what the
  // datagrams lacked) but is no new frame.
  if (c->painted_any && w->key_frame == c->last_painted_frame) return;
  c->painted_any = true;
  c->last_painted_frame = w->key_frame;
  if (f.painted == 0) {
    f.first_swap = now;
    f.first_frame = w->key_frame;
  }
  ++f.painted;
  if (w->frame_partial) ++f.partial;
  f.last_swap = now;
  f.last_frame = w->key_frame;
  if (timed) {
    f.assembly_ms.push_back(std::chrono::duration<double, std::milli>(now - first_patch).count());
  }
}

void release_window(wndw* w) {
  if (canvas* c = canvas_of(w)) drop_canvas(w, c);
  delete canvas_of(w);
  w->patches = nullptr;
  shared_figures& f = figures();
  std::lock_guard<std::mutex> hold(f.lock);
  if (f.last_owner == w) {
    release_window_bytes(w, f.last_held);
    f.last_owner = nullptr;
    f.last_held = 0;
  }
}

// The k-th smallest of values (k below its size); reorders values.
double rank_of(std::vector<double>& values, size_t k) {
  std::nth_element(values.begin(), values.begin() + long(k), values.end());
  return values[k];
}

}  // namespace

const window_backend file_window_backend = {initialize_window, configure_window, release_buffers,
                                            nothing,           paint_pix,        do_swap,
                                            nullptr,           release_window};

frame_image file_backend_last_frame() {
  shared_figures& f = figures();
  std::lock_guard<std::mutex> hold(f.lock);
  return f.last;
}

frame_figures file_backend_figures() {
  shared_figures& f = figures();
  std::lock_guard<std::mutex> hold(f.lock);
  frame_figures out;
  out.frames_painted = f.painted;
  out.frames_damaged = f.damaged;
  if (f.painted == 0) return out;
  out.frames_captured = int64_t(f.last_frame) - f.first_frame + 1;
  out.seconds = std::chrono::duration<double>(f.last_swap - f.first_swap).count();
  out.frames_partial = f.partial;
  std::vector<double> sorted = f.assembly_ms;
  if (!sorted.empty()) {
    out.median_assembly_ms = rank_of(sorted, sorted.size() / 2);
    // The nearest rank: the smallest value at or above 99 % of the frames.
    out.p99_assembly_ms = rank_of(sorted, (sorted.size() * 99 + 99) / 100 - 1);
  }
  return out;
}

void file_backend_release(wndw* w) { release_window(w); }

void file_backend_set_canvas_budget(int64_t bytes) {
  g_canvas_budget.store(bytes > 0 ? bytes : kCanvasBudgetBytes);
}
