// Window queries on the interceptor's own X connection (xcb, checked requests), never on the
// application's Display and without any process-wide X error handler: a failed request is a false
// result here and nothing more.
#pragma once

#include <cstdint>
#include <string>

#include "jrt/libjrt/sender/sender_types.h"

struct _XDisplay;

namespace x_queries {

// Connects (once per display name) to the server of the application's Display. All functions
// are false / empty when there is no connection.
void use_display(_XDisplay* dpy);

// Whether drawable is a window (its attributes can be read).
bool is_window(uint32_t drawable);
// The client area in screen (root) coordinates, top-down.
bool get_client_rect(uint32_t window, client_rect* out);
// The size of the root window of window's screen (the parent of a top-level window).
bool get_root_size(uint32_t window, int32_t* width, int32_t* height);
// What a capture needs of its window, from one round trip: the three requests go out together
// and their replies are awaited once. root is the window's root, learnt on the first call
// (which then costs one round trip more) and kept by the caller: a window never changes screen.
struct window_state {
  client_rect rect{};  // empty when a query failed
  bool viewable = false;
};
bool get_window_state(uint32_t window, uint32_t* root, window_state* out);

// Round trips made on the interceptor's connection so far (tests and figures).
uint64_t round_trips();
// _NET_WM_NAME (UTF-8), else WM_NAME; at most 255 bytes; "" when it has none.
std::string window_title(uint32_t window);

// In a forked child: forgets the parent's connection without touching it.
void forked_child();

}  // namespace x_queries
