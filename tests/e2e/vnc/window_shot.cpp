// window_shot: saves what an X window shows as an image file (PNG when built with libpng).
//
//   window_shot DISPLAY WINDOW PATH      (WINDOW in hex, 0x..., or decimal)
//
// Exit status 0 when the image was written; -h or --help prints the usage line, status 0.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/viewer/image_file.h"

namespace {

// Returned by the X error handler's run: a window gone or unmapped makes XGetImage fail.
int quiet_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: window_shot DISPLAY WINDOW PATH\n";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Display* dpy = XOpenDisplay(argv[1]);
  if (!dpy) {
    std::fprintf(stderr, "window_shot: cannot open display %s\n", argv[1]);
    return 1;
  }
  XSetErrorHandler(quiet_error);
  const Window window = std::strtoul(argv[2], nullptr, 0);
  XWindowAttributes attrs{};
  XImage* image = nullptr;
  if (XGetWindowAttributes(dpy, window, &attrs)) {
    image = XGetImage(dpy, window, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes,
                      ZPixmap);
  }
  if (!image) {
    std::fprintf(stderr, "window_shot: cannot read window %s\n", argv[2]);
    XCloseDisplay(dpy);
    return 1;
  }
  frame_image frame;
  frame.width = image->width;
  frame.height = image->height;
  frame.bgra.resize(size_t(frame.width) * size_t(frame.height) * 4);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      uint8_t* out = &frame.bgra[(size_t(y) * size_t(frame.width) + size_t(x)) * 4];
      out[0] = uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
      out[1] = uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[3] = 0xff;
    }
  }
  XDestroyImage(image);
  XCloseDisplay(dpy);
  if (!write_frame_image(frame, argv[3])) {
    std::fprintf(stderr, "window_shot: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("window %dx%d, %lld non-black pixels, written to %s\n", frame.width, frame.height,
              static_cast<long long>(count_non_black(frame)), argv[3]);
  return 0;
}
