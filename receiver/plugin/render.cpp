/*
 * Draws a window's current swap image into a viewer framebuffer. render_window takes the pending
 * image under image_lock, then under render_lock makes it current and draws each patch of the
 * image's linked list. A patch with no MCU count is drawn as one band covering its whole
 * rectangle; otherwise tile_bands splits it into bands. Every band goes to blit_patch, which clips
 * it to the region's boxes and copies its rows, turning the source's bottom-up order into the
 * framebuffer's top-down order. receiver_render finds the record by id and logs, at most once a
 * second, when there is no record or nothing to draw.
 */
#include "receiver/plugin/render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "receiver/engine/receiver.h"
#include "receiver/engine/tile_bands.h"
#include "receiver/plugin/plugin_backend.h"

static const zyk::log vlog("receiver.plugin.render");

namespace {

// Pixels are 4 bytes in both the patches and the framebuffer; every byte offset below is a pixel
// count times this.
constexpr int64_t kBytesPerPixel = 4;

// A patch's rectangle on the sender's screen as one band (a stripe: source row 0 is its bottom).
void draw_band(const tile_band& b, const swapimg& image, const img& patch, void* framebuffer,
               int32_t stride, const hbq_region& region) {
  // Starts the source at the band's first patch row; blit_patch takes that row as the band's
  // bottom framebuffer row and reads upward from it.
  const auto* source = static_cast<const uint8_t*>(patch.pixels) +
                       int64_t(b.src_row) * patch.w * kBytesPerPixel;
  // Band coordinates are on the sender's screen; subtracting the image's left and top gives
  // framebuffer coordinates, computed in 64 bits so the difference cannot overflow.
  blit_patch(region, int64_t(b.x0) - image.left, int64_t(b.x1) - image.left,
             int64_t(b.y0) - image.top, int64_t(b.y1) - image.top, framebuffer, stride, patch.w,
             source);
}

void draw_patch(const img& patch, const swapimg& image, void* framebuffer, int32_t stride,
                const hbq_region& region) {
  if (!patch.pixels || patch.w < 1 || patch.h < 1) return;
  if (patch.mcus == 0) {
    tile_band whole;
    whole.x0 = patch.x;
    // Right and bottom edges are summed in 64 bits before being narrowed to the band's 32-bit
    // fields.
    whole.x1 = int32_t(int64_t(patch.x) + patch.w);
    whole.y0 = patch.y;
    whole.y1 = int32_t(int64_t(patch.y) + patch.h);
    draw_band(whole, image, patch, framebuffer, stride, region);
    return;
  }
  const tile_band_layout layout =
      tile_bands(patch.x, patch.y, patch.w, patch.h, patch.mcus, patch.tile);
  for (int i = 0; i < layout.count; ++i) {
    draw_band(layout.bands[i], image, patch, framebuffer, stride, region);
  }
}

}  // namespace

void blit_patch(const hbq_region& region, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                void* framebuffer, int32_t stride, int32_t row_pixels, const void* source) {
  // Nothing is drawn without both buffers, a positive stride and at least one box; a null region
  // from receiver_render arrives here with count 0.
  if (!framebuffer || !source || stride < 1 || region.count < 1 || !region.boxes) return;
  auto* fb = static_cast<uint8_t*>(framebuffer);
  const auto* src = static_cast<const uint8_t*>(source);
  // The boxes' parts inside the rectangle, then row by row across all of them: each source and
  // framebuffer row is visited once, however many boxes share it (a region's boxes lie in bands).
  struct part {
    int64_t left, right, top, bottom;
  };
  // Boxes are taken 64 at a time into a stack array, so a region of any size needs no allocation;
  // rows are walked once per batch.
  constexpr int kBatch = 64;
  part parts[kBatch];
  for (int32_t first = 0; first < region.count; first += kBatch) {
    int n = 0;
    // When no box of the batch survives clipping, the row loop starts at y0 - 1 and stops before
    // y1, so for any non-empty rectangle it runs zero times.
    int64_t top = y1, bottom = y0;
    for (int32_t i = first; i < region.count && i < first + kBatch; ++i) {
      const hbq_box& box = region.boxes[i];
      // Each box is clipped to the rectangle, to column 0 and row 0, and to the stride as its
      // right edge.
      const part p{std::max<int64_t>({box.x1, x0, 0}), std::min<int64_t>({box.x2, x1, stride}),
                   std::max<int64_t>({box.y1, y0, 0}), std::min<int64_t>(box.y2, y1)};
      if (p.left >= p.right || p.top >= p.bottom) continue;
      parts[n++] = p;
      top = std::min(top, p.top);
      bottom = std::max(bottom, p.bottom);
    }
    std::sort(parts, parts + n, [](const part& a, const part& b) { return a.left < b.left; });
    // From the rectangle's lowest row up: the source moves forward, the framebuffer back.
    for (int64_t row = bottom - 1; row >= top; --row) {
      // Framebuffer row y1 - 1 reads source row 0: with y0 = 10 and y1 = 14, row 13 reads source
      // row 0 and row 10 reads source row 3.
      const uint8_t* from = src + (y1 - 1 - row) * row_pixels * kBytesPerPixel;
      uint8_t* to = fb + row * stride * kBytesPerPixel;
      // Boxes that abut on the row (sorted by their left edge) go as one copy.
      int64_t run_left = 0, run_right = 0;
      const auto flush = [&] {
        if (run_left < run_right) {
          // The source column is the framebuffer column minus x0, since source column 0 holds
          // column x0.
          std::memcpy(to + run_left * kBytesPerPixel, from + (run_left - x0) * kBytesPerPixel,
                      size_t(run_right - run_left) * kBytesPerPixel);
        }
      };
      for (int i = 0; i < n; ++i) {
        const part& p = parts[i];
        if (row < p.top || row >= p.bottom) continue;
        // A part starting exactly where the run ends extends it: parts [0,10) and [10,30) become
        // one 120-byte copy. The starting run [0,0) is extended the same way by a part at column
        // 0.
        if (p.left == run_right) {
          run_right = p.right;
          continue;
        }
        flush();
        run_left = p.left;
        run_right = p.right;
      }
      flush();
    }
  }
}

void draw_swapimg(const swapimg& image, void* framebuffer, int32_t stride,
                  const hbq_region& region) {
  for (const img* patch = image.patches; patch; patch = patch->next) {
    draw_patch(*patch, image, framebuffer, stride, region);
  }
}

int render_window(wndw* w, void* framebuffer, int32_t stride, const hbq_region& region) {
  // image_lock is released before render_lock is taken, so this function never holds both locks at
  // once.
  swapimg* taken;
  {
    std::lock_guard<Mutex> hold(w->image_lock);
    taken = static_cast<swapimg*>(w->pending_image);
    w->pending_image = nullptr;
  }
  std::lock_guard<Mutex> hold(w->render_lock);
  swapimg* replaced = nullptr;
  if (taken) {
    // The taken image is unparked before it becomes current and is drawn.
    unpark_swapimg(taken);
    replaced = static_cast<swapimg*>(w->current_image);
    w->current_image = taken;
  }
  const auto* image = static_cast<const swapimg*>(w->current_image);
  // Returns without signalling render_done when this record has neither a pending nor a current
  // image.
  if (!image) return 0;
  draw_swapimg(*image, framebuffer, stride, region);
  // The replaced image is released only after the new one is drawn, still under render_lock;
  // replaced stays null when nothing was pending.
  release_swapimg(replaced);
  w->render_done.signal();
  return 1;
}

void receiver_render(Jrt_receiver& receiver, uint64_t window_id, void* framebuffer,
                     int32_t stride, const hbq_region* region) {
  // Only the low 32 bits of window_id name the window.
  const auto id = uint32_t(window_id);
  wndw* w = receiver.find_window(id, 0);
  // A viewer may ask for every frame of a window the session does not (yet) show.
  if (!w) {
    vlog.every_second().always("no window information for id %x\n", id);
    return;
  }
  // A missing region becomes an empty one: the pending image is still taken and render_done
  // signalled, but blit_patch draws nothing.
  const hbq_region none{0, nullptr};
  if (!render_window(w, framebuffer, stride, region ? *region : none)) {
    vlog.every_second().always("no image to display for id %x\n", id);
  }
}
