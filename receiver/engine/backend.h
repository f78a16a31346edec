// The window backend: everything the receiver engine shows goes through these operations. Each
// deliverable that contains the engine installs its backend once, before its first session
// (the plug-in keeps swap images for the viewer; remoteseat paints into the viewer's window).
//
// Threads: all operations run on the painter thread.
#pragma once

#include <cstdint>

#include "patch/zyk_patch.h"  // jrt_free_fn

struct wndw;
struct window_table;
struct tile_geometry;

struct window_backend {
  // Gives the record a destination: sets initialised to 1 when it found one, leaves it 0
  // otherwise (the painter then offers the record again with its next packet).
  void (*InitializeWindow)(wndw* w);
  // After a size change, under window_lock; non-zero on success (the engine ignores the result).
  int (*ConfigureWindow)(wndw* w);
  // Before a size change is stored, under window_lock.
  void (*ReleaseWindowBuffers)(wndw* w);
  // Under window_lock at a size or geometry change, when appWindow differs from localWindow.
  void (*ResizeHook)(wndw* w);
  // One decoded patch: mcus is the tile's MCU count for a UDP tile, -1 for a tile that came over
  // TCP, 0 for a stripe; tile is the tile's own frame geometry (nullptr for a stripe). Non-zero:
  // the backend did not keep the pixels and the engine releases them; 0: the backend owns them.
  int (*PaintPix)(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                  void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile);
  // The window's frame is complete; under window_lock.
  void (*DoSwap)(wndw* w);
  // A stalled main-stream frame was abandoned: drop the patches painted for it since the last
  // swap. May be null (a backend that keeps no patches).
  void (*DropPatches)(wndw* w);
  // The window's session has ended and the painter holds nothing of it any more: release
  // everything the backend keeps for the record. May be null.
  void (*ReleaseWindow)(wndw* w) = nullptr;
  // The window's visible_region was replaced, under window_lock: what the backend showed of the
  // window outside it goes now (a region of no boxes: all of it), as no frame may come to do it.
  // May be null.
  void (*RegionChanged)(wndw* w) = nullptr;
  // A patch of about bytes is about to be decoded for the window: a backend that keeps patches
  // drops what it may (parked images, the window's unfinished frame) until it fits in the
  // session's bound. May be null.
  void (*MakeRoom)(wndw* w, int64_t bytes) = nullptr;
};

// From a backend operation (painter thread) when what the sender announced cannot be served (an
// allocation failed): ends the window's session, once, with the reason; the painter goes on
// with the other sessions.
void receiver_end_session(wndw* w, const char* why);
// The same for a session known by its table (what ended it names no window).
void receiver_end_session(window_table* table, const char* why);

// Installs the process's backend (the table must outlive every session); nullptr restores the
// built-in one, which keeps nothing and draws nothing.
void receiver_set_window_backend(const window_backend* backend);
const window_backend& receiver_window_backend();
