// Host redraw: since the real swap is not performed, the captured stripes are drawn back into the
// window through a context of our own (made on the application's Display with the FBConfig of
// its current context) and the finished frame is copied from the back to the front buffer.
#pragma once

#include "overload/core/gl_state.h"

// Draws one stripe (BGRA, bottom row first) at row y of the window; on the last stripe shows the
// frame. The application's display, drawables and context are current again afterwards.
void host_redraw_stripe(thread_gl_state& state, gl_window& record, const void* buffer, int rows,
                        int y, bool last);
