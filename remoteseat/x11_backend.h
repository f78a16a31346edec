// remoteseat's window backend: paints each window record's frames into two image buffers in
// MIT-SHM shared memory (plain client memory when the server cannot share it), frame by frame in
// turn, and at each swap puts the frame's rectangle, or each box of its visible region, onto the
// viewer window found by the window search.
//
// Buffers are sized from the viewer window (the part of the image that can be seen in it) and
// made again when that window's size changes. Only depth-24 and depth-32 TrueColor windows with
// the masks 0xff0000/0xff00/0xff are painted; any other visual is refused with one message.
//
// Threads: every operation runs on the painter thread, the only user of the backend's X
// connection. Tests call the operations directly from one thread.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "receiver/engine/backend.h"

namespace remoteseat {

extern const window_backend x11_window_backend;

// The X connection the backend paints with: opened from DISPLAY on first use unless a test set
// one. A connection given here stays the caller's.
void x11_backend_set_display(Display* dpy);
Display* x11_backend_display();

// What one record's buffers are, for tests: cols x rows pixels each, whether they are shared.
struct buffer_info {
  int32_t cols = 0, rows = 0;
  bool shared = false;
  bool refused = false;  // the window's visual cannot be painted
};
buffer_info x11_backend_buffers(const wndw* w);

// Whether the calling thread's last swap put its frame onto a window: not while the window is
// gone or being searched for, its visual is refused or it has no buffers. Only such frames count
// as shown.
bool x11_backend_last_swap_shown();

// Bytes of image buffers all records may hold together: a sender announcing many windows must
// not make the viewer allocate without end. Tests lower it.
inline constexpr int64_t kBufferBudgetDefault = int64_t(1) << 30;  // 16 buffer pairs of 4K
void x11_backend_set_budget(int64_t bytes);
int64_t x11_backend_bytes_held();

// How long a swap without buffers or destination waits after its message, so that a window
// that cannot be painted does not flood the error stream (tests shorten it).
inline constexpr int kErrorPauseMsDefault = 4000;
void x11_backend_set_error_pause_ms(int ms);

// Never use MIT-SHM (tests of the plain path).
void x11_backend_disable_shm(bool disable);

// Where a window's frames no longer reach (it moved, shrank, or its session ended), the viewer
// window must show the viewer's own picture again: the backend asks the viewer to repaint those
// places. Ends the backend's drawing for good and has the viewer repaint everything the backend
// drew; from any thread, on a connection of its own (remoteseat's end).
void x11_backend_restore_viewer();

struct area_rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
// The parts of the from rectangles that none of the away rectangles covers.
std::vector<area_rect> subtract_rects(const std::vector<area_rect>& from,
                                      const std::vector<area_rect>& away);
// Has the X client that draws window (and its descendants) repaint r: the server clears r and
// sends that client an Expose of it.
void expose_area(Display* dpy, Window window, const area_rect& r);

}  // namespace remoteseat
