#include "receiver/plugin/plugin_backend.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>

#include "common/log.h"
#include "common/zyk_common.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/session_bound.h"

static const zyk::log vlog("receiver.plugin.plugin_backend");

plugin_state& plugin() {
  static plugin_state& state = *new plugin_state;
  return state;
}

void free_img(void* node) {
  plugin().live_patches.fetch_sub(1, std::memory_order_relaxed);
  errno = 0;
  delete static_cast<img*>(node);
  if (errno != 0) vlog.always("Problem in free_img()\n");
}

void free_swapimg(void* image) {
  errno = 0;
  delete static_cast<swapimg*>(image);
  if (errno != 0) vlog.always("Problem in free_swapimg()\n");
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
  if (window_table* table = image->held_table) {
    (image->parked ? table->parked_bytes : table->window_bytes)
        .fetch_sub(image->held, std::memory_order_relaxed);
  }
  release_patches(image->patches);
  image->free_fn(image);
}

void unpark_swapimg(swapimg* image) {
  if (!image || !image->parked) return;
  image->parked = false;
  if (window_table* table = image->held_table) {
    table->window_bytes.fetch_add(image->held, std::memory_order_relaxed);
    table->parked_bytes.fetch_sub(image->held, std::memory_order_relaxed);
  }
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

// The window no longer holds its unswapped patches: the session's count follows.
void forget_unswapped(wndw* w) {
  if (w->table) w->table->unswapped_bytes.fetch_sub(w->unswapped_bytes, std::memory_order_relaxed);
  w->unswapped_bytes = 0;
}

void drop_patches(wndw* w) {
  release_patches(static_cast<img*>(w->patches));
  w->patches = nullptr;
  forget_unswapped(w);
}

int64_t session_held(const wndw* w) { return w->table ? w->table->held_bytes() : 0; }

// The session's oldest parked image, taken from its window (nullptr when it has none).
swapimg* take_oldest_parked(window_table* table) {
  int32_t count;
  {
    std::lock_guard<Mutex> hold(table->table_lock);
    count = table->window_count;
  }
  wndw* oldest = nullptr;
  uint64_t oldest_seq = UINT64_MAX;
  for (int32_t i = 0; i < count; ++i) {
    wndw& w = table->records[i];
    std::lock_guard<Mutex> hold(w.image_lock);
    const auto* image = static_cast<const swapimg*>(w.pending_image);
    if (image && image->parked && image->held_table == table && image->parked_seq < oldest_seq) {
      oldest = &w;
      oldest_seq = image->parked_seq;
    }
  }
  if (!oldest) return nullptr;
  std::lock_guard<Mutex> hold(oldest->image_lock);
  auto* image = static_cast<swapimg*>(oldest->pending_image);
  if (!image || !image->parked || image->parked_seq != oldest_seq) return nullptr;  // rendered
  oldest->pending_image = nullptr;
  return image;
}

// Releases the session's parked images, oldest first, until `bytes` more fit in its bound.
void trim_parked(window_table* table, int64_t bytes) {
  int64_t dropped = 0;
  while (table->held_bytes() + bytes > kSessionHeldBytes) {
    swapimg* image = take_oldest_parked(table);
    if (!image) break;
    release_swapimg(image);
    ++dropped;
  }
  report_bound_drops(receiver_refusals().parked_over_bound, vlog.every_second(), __LINE__,
                     kSessionHeldBytes, dropped,
                     "images parked for windows the viewer has not registered are");
}

// True when a patch of `bytes` may be kept: over the bound, the session's parked images go
// first, then the window's unfinished frame, and a patch that alone does not fit is refused.
bool make_room(wndw* w, int64_t bytes) {
  const int64_t frame = std::max<int64_t>(int64_t(w->width) * w->height * 4,
                                          int64_t(kInitialWidth) * kInitialHeight * 4);
  const int64_t window_limit = kUnswappedFrames * frame;
  const auto fits = [&] {
    return w->unswapped_bytes + bytes <= window_limit &&
           session_held(w) + bytes <= kSessionHeldBytes;
  };
  if (fits()) return true;
  if (w->table) trim_parked(w->table, bytes);
  if (fits()) return true;
  plugin().frames_overflowed.fetch_add(1, std::memory_order_relaxed);
  vlog.every_second().warn(__LINE__,
                           "HBQ: window %x: %lld bytes painted without a frame end; its "
                           "unfinished frame is dropped",
                           w->appWindow, static_cast<long long>(w->unswapped_bytes + bytes));
  drop_patches(w);
  return fits();
}

// The engine is about to decode a patch of about `bytes` for the window.
void make_room_for(wndw* w, int64_t bytes) { make_room(w, bytes); }

int paint_pix(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
              void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile) {
  const int64_t raw = int64_t(std::max(width, 0)) * std::max(height, 0) * 4;
  const int64_t bytes =
      pixel_buffer_bytes(pixels, pixels_free, raw) + heap_bytes(int64_t(sizeof(img)));
  if (!make_room(w, bytes)) return 1;  // the engine releases the pixels
  img* node = new (std::nothrow) img{x,      y,      width,       height,   mcus,
                                     pixels, static_cast<img*>(w->patches), pixels_free,
                                     free_img, tile ? *tile : tile_geometry{}};
  if (!node) return 1;
  plugin().live_patches.fetch_add(1, std::memory_order_relaxed);
  w->patches = node;
  w->unswapped_bytes += bytes;
  if (w->table) {
    w->table->unswapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
    note_held(w->table);
  }
  return 0;
}

// The session is over: its images and patches go (the viewer's render finds none), and no
// frameReady for its windows starts from here on.
void release_window(wndw* w) {
  drop_patches(w);
  plugin_state& state = plugin();
  std::lock_guard<Mutex> callbacks(state.callback_lock);
  {
    std::lock_guard<Mutex> hold(w->image_lock);
    release_swapimg(static_cast<swapimg*>(w->pending_image));
    w->pending_image = nullptr;
    std::lock_guard<Mutex> startup(state.startup_lock);
    state.parked_windows.erase(widen_window_id(w->appWindow));
  }
  std::lock_guard<Mutex> hold(w->render_lock);
  release_swapimg(static_cast<swapimg*>(w->current_image));
  w->current_image = nullptr;
}

// The new image replaces the pending one; both locks held.
void make_pending(wndw* w, swapimg* image) {
  release_swapimg(static_cast<swapimg*>(w->pending_image));
  w->pending_image = image;
}

void do_swap(wndw* w) {
  if (!w || !w->patches) {
    // Once per frame while frames come without patches (tiles painted elsewhere, a dropped
    // frame).
    vlog.every_second().always("swap called but no image data\n");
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
    vlog.always("Failed to allocate swapimg in DoSwap\n");
    state.startup_lock.unlock();
    w->image_lock.unlock();
    return;
  }
  image->patches = static_cast<img*>(w->patches);
  w->patches = nullptr;
  // The patches' bytes move from the unfinished frame to the image.
  const int64_t bytes = w->unswapped_bytes + heap_bytes(int64_t(sizeof(swapimg)));
  forget_unswapped(w);
  if (w->table) {
    image->held = bytes;
    image->held_table = w->table;
    image->parked = !registered;
    (registered ? w->table->window_bytes : w->table->parked_bytes)
        .fetch_add(bytes, std::memory_order_relaxed);
  }

  if (!registered) {
    // A window the viewer shut down parks its frames: a trace, once a second at most.
    vlog.every_second().trace("NOT FOUND id %d\n", int32_t(w->appWindow));
    state.parked_windows.insert(id);
    image->parked_seq = state.parked_images.fetch_add(1, std::memory_order_relaxed);
    make_pending(w, image);
    state.startup_lock.unlock();
    w->image_lock.unlock();
    if (w->table) trim_parked(w->table, 0);
    return;
  }
  make_pending(w, image);
  state.startup_lock.unlock();
  w->image_lock.unlock();

  vlog.trace("frameReady() called on %x\n", w->appWindow);
  if (!announce_frame(id, false, &w->render_lock)) return;
  if (render_wait(&w->render_done, &w->render_lock, kRenderWaitMs) != 0) {
    state.renders_missed.fetch_add(1, std::memory_order_relaxed);
  }
  w->render_lock.unlock();
}

}  // namespace

bool announce_frame(int64_t id, bool parked, Mutex* render_lock) {
  plugin_state& state = plugin();
  std::lock_guard<Mutex> callbacks(state.callback_lock);
  frame_ready_callback frame_ready;
  {
    std::lock_guard<Mutex> hold(state.startup_lock);
    if (state.registered_windows.count(id) == 0) {
      // Shut down since the swap found it registered: its image waits for the registration.
      if (!parked) state.parked_windows.insert(id);
      return false;
    }
    if (parked && state.parked_windows.erase(id) == 0) return false;
    frame_ready = state.frame_ready_fn.load();
  }
  if (!frame_ready) {
    // A parked window stays parked: the image is still pending.
    if (parked) {
      std::lock_guard<Mutex> hold(state.startup_lock);
      state.parked_windows.insert(id);
    }
    vlog.always("frameReady() not called because it is not set\n");
    return false;
  }
  if (render_lock) render_lock->lock();
  frame_ready(uint64_t(id));
  return true;
}

const window_backend plugin_window_backend = {
    initialize_window, configure_window, nothing,        nothing, paint_pix, do_swap,
    drop_patches,      release_window,   nullptr,        make_room_for};
