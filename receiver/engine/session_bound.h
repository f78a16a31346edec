// What a session's peer makes the process hold, counted against the session's bound
// (kSessionHeldBytes, window_table::held_bytes): besides its queued packets, unswapped patches and
// parked images, what a backend keeps for each of its windows (a canvas, image buffers, swap
// images) and the painter's decode output while a stripe of it is decoded. Sizes are what the
// heap really takes, not only the payload: a hostile peer's small messages and huge
// announcements alike stay within the bound.
//
// Threads: any; the counters are relaxed atomics of the session's table. A reservation is made
// by adding and then checking, so two threads that add at once may each be refused where one
// alone would fit (never both let through past the bound).
#pragma once

#include <atomic>
#include <cstdint>

#include "patch/zyk_patch.h"  // jrt_free_fn
#include "receiver/engine/window.h"

// What the heap takes for an allocation of n bytes: glibc's chunks of 16 bytes with an 8-byte
// header, and whole pages for the blocks it maps on their own (128 KiB and more).
int64_t heap_bytes(int64_t n);
// What a pixel buffer of n bytes takes: a buffer of the receive path's pools its real capacity
// and the pool's header, any other buffer the heap's size of n.
int64_t pixel_buffer_bytes(const void* p, jrt_free_fn free_fn, int64_t n);

// Adds bytes to counter unless the table's held bytes would pass its bound; true when added.
// A window without a session table (tests of a bare backend) always fits and counts nothing.
bool session_take(window_table* table, std::atomic<int64_t>& counter, int64_t bytes);
void session_give(window_table* table, std::atomic<int64_t>& counter, int64_t bytes);
// Keeps the table's high-water mark of held bytes (window_table::held_peak) up to date.
void note_held(window_table* table);

// What a backend keeps for one window (window_table::window_bytes).
bool hold_window_bytes(wndw* w, int64_t bytes);
void release_window_bytes(wndw* w, int64_t bytes);
// The backend refused a window whose buffers (bytes) would pass its session's bound or the
// backend's own limit: the window is not drawn, the session goes on. Counted, and told at most
// once a second.
void report_window_refused(const wndw* w, int64_t bytes, const char* what);

// The painter's decode output for one stripe or tile of w, counted while it is decoded
// (window_table::decode_bytes). A backend that keeps patches is asked to make room first.
class decode_reservation {
 public:
  decode_reservation() = default;
  // off_painter: reserved on a thread other than the painter's, where the backend is not asked
  // to make room (what it keeps is the painter's).
  decode_reservation(wndw* w, int64_t bytes, bool off_painter = false) {
    take(w, bytes, off_painter);
  }
  ~decode_reservation() { give_back(); }
  // Reserves bytes for w (nothing when w is null); ok() tells whether they fit.
  void take(wndw* w, int64_t bytes, bool off_painter = false);
  decode_reservation(const decode_reservation&) = delete;
  decode_reservation& operator=(const decode_reservation&) = delete;
  // False: the output would pass the session's bound; the stripe is dropped (counted).
  bool ok() const { return m_ok; }
  // The output is handed to the backend, which counts what it keeps itself.
  void give_back();

 private:
  window_table* m_table = nullptr;
  int64_t m_bytes = 0;
  bool m_ok = true;
};
