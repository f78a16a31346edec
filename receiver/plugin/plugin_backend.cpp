#include "receiver/plugin/plugin_backend.h"

#include <cstdio>
#include <new>

#include "common/zyk_common.h"
#include "receiver/engine/diag.h"

plugin_state& plugin() {
  static plugin_state& state = *new plugin_state;
  return state;
}

void free_img(void* node) {
  errno = 0;
  delete static_cast<img*>(node);
  if (errno != 0) std::fputs("Problem in free_img()\n", stderr);
}

void free_swapimg(void* image) {
  errno = 0;
  delete static_cast<swapimg*>(image);
  if (errno != 0) std::fputs("Problem in free_swapimg()\n", stderr);
}

void release_patches(img* patches) {
  while (patches) {
    img* older = patches->next;
    if (patches->pixels && patches->pixels_free) patches->pixels_free(patches->pixels);
    patches->free_fn(patches);
    patches = older;
  }
}

void release_swapimg(swapimg* image) {
  if (!image) return;
  release_patches(image->patches);
  image->free_fn(image);
}

int render_wait(Event* done, Mutex* lock, int timeout_ms) {
  constexpr int kShortestWaitMs = 10;
  const bool rendered =
      done->wait_unlocked(*lock, timeout_ms > kShortestWaitMs ? timeout_ms : kShortestWaitMs);
  constexpr int kTimedOut = 10060;
  return rendered ? 0 : kTimedOut;
}

namespace {

constexpr int32_t kInitialWidth = 1600;
constexpr int32_t kInitialHeight = 1200;

void initialize_window(wndw* w) {
  if (w->appWindow != 0) {
    w->localWindow = w->appWindow;
    w->initialised = 1;
    w->width = kInitialWidth;
    w->height = kInitialHeight;
  }
  w->draw_context = 1;
}

int configure_window(wndw*) { return 1; }
void nothing(wndw*) {}

int paint_pix(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
              void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile) {
  img* node = new (std::nothrow) img{x,      y,      width,       height,   mcus,
                                     pixels, static_cast<img*>(w->patches), pixels_free,
                                     free_img, tile ? *tile : tile_geometry{}};
  if (!node) return 1;  // the engine releases the pixels
  w->patches = node;
  return 0;
}

void drop_patches(wndw* w) {
  release_patches(static_cast<img*>(w->patches));
  w->patches = nullptr;
}

// The new image replaces the pending one; both locks held.
void make_pending(wndw* w, swapimg* image) {
  release_swapimg(static_cast<swapimg*>(w->pending_image));
  w->pending_image = image;
}

void do_swap(wndw* w) {
  if (!w || !w->patches) {
    std::fputs("swap called but no image data\n", stderr);
    return;
  }
  plugin_state& state = plugin();
  w->image_lock.lock();
  state.startup_lock.lock();
  const int64_t id = widen_window_id(w->appWindow);
  const bool registered = state.registered_windows.count(id) != 0;
  auto* image = new (std::nothrow) swapimg{w->dirty_x, w->dirty_y, w->dirty_x + w->dirty_w,
                                           w->dirty_y + w->dirty_h, nullptr, free_swapimg};
  if (!image) {
    // The patches stay on the window and go out with its next swap.
    std::fputs("Failed to allocate swapimg in DoSwap\n", stderr);
    state.startup_lock.unlock();
    w->image_lock.unlock();
    return;
  }
  image->patches = static_cast<img*>(w->patches);
  w->patches = nullptr;

  if (!registered) {
    std::fprintf(stderr, "NOT FOUND id %d\n", int32_t(w->appWindow));
    state.parked_windows.insert(id);
    make_pending(w, image);
    state.startup_lock.unlock();
    w->image_lock.unlock();
    return;
  }
  make_pending(w, image);
  const frame_ready_callback frame_ready = state.frame_ready_fn.load();
  state.startup_lock.unlock();
  w->image_lock.unlock();

  if (!frame_ready) {
    std::fputs("frameReady() not called because it is not set\n", stderr);
    return;
  }
  zyk_inform(stderr, "frameReady() called on %x\n", w->appWindow);
  w->render_lock.lock();
  frame_ready(uint64_t(id));
  render_wait(&w->render_done, &w->render_lock, kRenderWaitMs);
  w->render_lock.unlock();
}

}  // namespace

const window_backend plugin_window_backend = {initialize_window, configure_window, nothing,
                                              nothing,           paint_pix,        do_swap,
                                              drop_patches};
