// Rendering a window's newest swap image into the viewer's framebuffer: every patch, clipped to
// every box of the viewer's region, rows turned from the patches' bottom-up order into the
// framebuffer's top-down order. A tile is drawn band by band (receiver/engine/tile_bands.h).
//
// Called on the viewer's thread, possibly inside frameReady on the painter thread. Takes the
// record's image_lock alone (to take pending_image), then render_lock for the drawing.
#pragma once

#include <cstdint>

#include "receiver/plugin/hbq_receiver.h"

class Jrt_receiver;
struct wndw;
struct swapimg;

// Copies the part of one source rectangle that falls inside the region's boxes. The rectangle is
// framebuffer columns [x0, x1) and rows [y0, y1); source row 0 holds framebuffer row y1 - 1, the
// rows above follow, row_pixels pixels apart; source column 0 holds framebuffer column x0. Boxes
// are clipped to the framebuffer's left and top edges and to its stride.
void blit_patch(const hbq_region& region, int64_t x0, int64_t x1, int64_t y0, int64_t y1,
                void* framebuffer, int32_t stride, int32_t row_pixels, const void* source);

// Draws every patch of image into the framebuffer (whose pixel (0, 0) is the image's top-left).
void draw_swapimg(const swapimg& image, void* framebuffer, int32_t stride,
                  const hbq_region& region);

// The render of one window record: takes the pending image (it becomes the current one), draws
// it, or the current one again when none is pending, releases the image it replaced and sets
// render_done. 0 when there was no image to draw (render_done is not set then), else 1.
int render_window(wndw* w, void* framebuffer, int32_t stride, const hbq_region& region);

// The render of the receiver's window for the low 32 bits of window_id.
void receiver_render(Jrt_receiver& receiver, uint64_t window_id, void* framebuffer,
                     int32_t stride, const hbq_region* region);
