// Keeping a captured window's GL buffers the size of the window.
//
// The real swap of a captured window is never made, and with it goes the moment at which the GL
// library looks at the window's size again: software Mesa fetches it only when a context is
// bound to a drawable it was not bound to before, at a swap and at a front-buffer flush. A window
// that grew would keep its old buffers and the program's picture would stay clipped to them. So
// when the window's client size is not the size its buffers were made at, the capture binds the
// program's context for a moment to a 1x1 pbuffer of its own and then back to exactly the
// drawables it had, which makes the library fetch the window's size; the first use of the
// buffers then sizes them, and the size is learnt by querying the window before and after.
//
// Called on the window's rendering thread with the program's context current (the capture and
// the make-current of a window's first binding).
#pragma once

#include <cstdint>

#include "overload/core/gl_state.h"

// True when the window's buffers are known to have the client size width x height.
bool buffers_fit(const gl_window& record, int32_t width, int32_t height);

// Whether the buffers the current frame was drawn into have the client size width x height, told
// by the buffers themselves: after real swaps (while nobody watched) the library sized them to
// the window on its own, unknown to the record. When they have it, the record learns the size.
bool buffers_measured_fit(thread_gl_state& state, gl_window& record, int32_t width,
                          int32_t height);

// Makes the buffers of the current drawable follow the window's size and learns that size
// (record.buffer_*). fresh_binding: the context was just bound to the window for the first time,
// so the library fetches the size anyway and no rebinding is needed. False, with the size left
// unknown, when the buffers could not be made to follow (no pbuffer for the context's FBConfig)
// or the window changed size meanwhile.
bool follow_window_size(thread_gl_state& state, gl_window& record, bool fresh_binding);
