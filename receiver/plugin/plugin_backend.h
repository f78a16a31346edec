// The viewer plug-in's window backend. It draws nothing at paint time: each painted patch is kept
// with its pixels, and at the end of a frame the patches become a swap image that is announced
// to the viewer through its frameReady callback; the painter then waits up to 100 ms while the
// viewer copies the image into its framebuffer. A frame of a window that the viewer has not
// registered is parked until the viewer registers the window.
//
// Swap images, patch nodes and pixels are allocated and released inside the plug-in only.
// Lock order: callback_lock, a window's render_lock, its image_lock, the plug-in's startup_lock.
// frameReady is called with callback_lock and render_lock held, never with image_lock or
// startup_lock (the viewer may render from inside it, which takes image_lock and render_lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "patch/zyk_patch.h"
#include "platform/sync.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/window.h"

// One painted patch (a stripe, or a tile with the geometry of its own frame).
struct img {
  int32_t x, y;  // top-left in the sender's screen coordinates (a tile: of its first MCU row)
  int32_t w, h;
  int32_t mcus;  // MCU count of a tile; 0 for a stripe
  void* pixels;  // 4 bytes per pixel, rows bottom-up, w pixels per row
  img* next;     // older node
  jrt_free_fn pixels_free;
  jrt_free_fn free_fn;  // free_img
  tile_geometry tile;
};

// One finished frame of a window, its patches newest first.
struct swapimg {
  int32_t left, top, right, bottom;
  img* patches;
  jrt_free_fn free_fn;  // free_swapimg
  // Every image counts toward its session's bound until it is released: its bytes (patches,
  // their pixel buffers and the record as the heap holds them) and the table they count in. An
  // image made while its window was not registered is parked (window_table::parked_bytes, which
  // the bound may drop, oldest first by parked_seq) until a render shows it; the others count as
  // the window's (window_table::window_bytes).
  int64_t held = 0;
  window_table* held_table = nullptr;
  uint64_t parked_seq = 0;
  bool parked = false;
};

void free_img(void* node);
void free_swapimg(void* image);
// Releases the image with all its patches and their pixels.
void release_swapimg(swapimg* image);
// A parked image is shown: its bytes count as its window's from now on, out of the bound's reach.
void unpark_swapimg(swapimg* image);
// Releases a list of patches with their pixels.
void release_patches(img* patches);

// The viewer's callback: a new image of the window is ready to be rendered.
using frame_ready_callback = void (*)(uint64_t window_id);

// Process-wide state of the plug-in, shared with its exports.
struct plugin_state {
  Mutex startup_lock;                     // guards the two sets
  // Held around every frameReady call and its registration check. HBQ_Shutdown passes through it
  // after unregistering, and a session's end takes it before its windows go: no call starts
  // after either.
  Mutex callback_lock;
  std::set<int64_t> registered_windows;   // registered by the viewer, not shut down since
  std::set<int64_t> parked_windows;       // swapped while not registered: image pending
  std::atomic<frame_ready_callback> frame_ready_fn{nullptr};
  std::atomic<int64_t> live_patches{0};       // patch nodes alive (painted, pending or shown)
  std::atomic<int64_t> frames_overflowed{0};  // unfinished frames dropped for the bound below
  std::atomic<uint64_t> parked_images{0};     // images ever parked (their order)
  std::atomic<int64_t> renders_missed{0};     // render waits that ran out (no render in time)
};

// What a window may hold in patches that no frame end has taken yet. A frame's stripes cover
// its window about once, so 4 frames' worth of one window (at least of the plug-in's initial
// 1600 x 1200) is far more than an honest sender's frame. With its queued packets and its swap
// images (pending, shown, parked) a session holds at most kSessionHeldBytes: past it the
// session's oldest parked images go, then the window's unfinished frame (dropped, counted,
// warned). The viewer keeps showing the last complete frame and the next complete one repairs
// it, where ending the session would make the user reconnect for a frame.
inline constexpr int64_t kUnswappedFrames = 4;

// Created on first use, exactly once; never destroyed (threads use it while the process ends).
plugin_state& plugin();

// The sender's 32-bit window handle as the viewer's 64-bit id (sign-extended).
inline int64_t widen_window_id(uint32_t app_window) { return int64_t(int32_t(app_window)); }

// Releases lock, waits for done at most max(timeout_ms, 10) ms, takes lock again. 10060 when the
// wait timed out, else 0.
int render_wait(Event* done, Mutex* lock, int timeout_ms);

// Calls frameReady for the window when it is registered (and, with parked set, still parked: the
// mark is then removed), under callback_lock; a window found unregistered without parked set is
// parked (it was shut down after its swap). With render_lock given, takes it before the call
// and returns holding it when the call was made. True when frameReady was called.
bool announce_frame(int64_t id, bool parked, Mutex* render_lock);

// How long DoSwap waits for the viewer's render of a frame.
inline constexpr int kRenderWaitMs = 100;

extern const window_backend plugin_window_backend;
