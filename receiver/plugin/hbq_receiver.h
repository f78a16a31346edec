/* libhbq_receiver.so: the receiver as a viewer plug-in. A host (a VNC viewer) learns each remote
 * OpenGL window's id and the single-sign-on text its VNC server handed on, and calls HBQ_Startup
 * per window; the library joins the window's sender (one per distinct text) and calls frameReady
 * whenever a new image of the window is ready. The host then calls HBQ_RenderFrame, from inside
 * frameReady or later from its own thread, to copy the image into its framebuffer, and
 * HBQ_Shutdown when it stops showing the window.
 *
 * Threads: the exports may be called from any host thread, and from inside frameReady.
 * frameReady runs on the library's painter thread; it is never called for a window after
 * HBQ_Shutdown of that window has returned (until HBQ_Startup registers it again), nor after the
 * window's session has ended. It must not wait for a host thread that is inside HBQ_Shutdown.
 * Nothing the library does ends the host process.
 */
#ifndef HBQ_RECEIVER_H
#define HBQ_RECEIVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HBQ_EXPORT __attribute__((visibility("default")))

/* One box of the region to draw, in framebuffer pixels; x2 and y2 are exclusive. */
typedef struct hbq_box {
  int16_t x1, y1, x2, y2;
} hbq_box;

typedef struct hbq_region {
  int32_t count;
  const hbq_box* boxes;
} hbq_region;

/* A new image of the window is ready to be rendered. */
typedef void (*hbq_frame_ready_fn)(uint64_t window_id);

/* Registers the window with the sender named by payload (its first length bytes, the
 * single-sign-on text). host is the VNC server's host, optionally with ":port". Only the first
 * call's frame_ready is used. Always true. */
HBQ_EXPORT bool HBQ_Startup(uint64_t window_id, const char* host, const char* payload, int32_t length,
                 hbq_frame_ready_fn frame_ready);

/* Copies the window's newest image into framebuffer (4 bytes per pixel, rows top-down, stride
 * pixels apart; its pixel (0, 0) is the image's top-left), inside the region's boxes only. */
HBQ_EXPORT void HBQ_RenderFrame(uint64_t window_id, void* framebuffer, int32_t stride,
                     const hbq_region* region);

/* The host no longer shows the window; its later images wait until it is registered again. */
HBQ_EXPORT void HBQ_Shutdown(uint64_t window_id);

/* Ignored: images are always in the receiver's own 4-byte layout (B, G, R, X). */
HBQ_EXPORT void HBQ_SetRgbShifts(int32_t red_shift, int32_t green_shift, int32_t blue_shift);

#ifdef __cplusplus
}
#endif

#endif
