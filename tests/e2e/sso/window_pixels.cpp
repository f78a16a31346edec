// window_pixels: what an X window shows, for end-to-end checks of the picture a viewer received.
//
//   window_pixels key DISPLAY WINDOW KEYSYM   send the window a key press and release
//   window_pixels changes DISPLAY WINDOW N    wait until the window's pixels changed N times
//                                             (reads of it in a row that differ; at most 10 s)
//   window_pixels still DISPLAY WINDOW OUT    wait until the window's pixels stop changing (two
//                                             reads in a row equal, for at most 10 s), write
//                                             them to OUT as binary PPM
//   window_pixels psnr A B                    peak signal-to-noise ratio of image B against A
//                                             (PPM, or PNG when built with libpng), printed as
//                                             "psnr X dB" ("psnr inf dB" for equal images)
//   window_pixels match DISPLAY WINDOW IMAGE FLOOR
//                                             wait until the window shows IMAGE within FLOOR dB
//                                             of PSNR (inf: exactly), print the last "psnr X dB"
//
// Each wait ends at the event it waits for; the time it allows is only a bound for a check that
// went wrong, past what a loaded machine needs (the checks' own deadlines are of that order).
// Exit status 0, 1 when the display, window or an image cannot be had (or sizes differ), 2 for
// a usage error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef ZYK_WINDOW_PIXELS_PNG
#include <png.h>
#endif

namespace {

struct rgb_image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows top-down
};

using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

int usage() {
  fputs("usage: window_pixels key DISPLAY WINDOW KEYSYM | changes DISPLAY WINDOW N | "
        "still DISPLAY WINDOW OUT | psnr A B | match DISPLAY WINDOW IMAGE FLOOR\n",
        stderr);
  return 2;
}

struct display_ptr {
  Display* d;
  explicit display_ptr(const char* name) : d(XOpenDisplay(name)) {}
  ~display_ptr() {
    if (d) XCloseDisplay(d);
  }
};

// The window's pixels as the server holds them; false when it has none (not viewable).
bool read_window(Display* d, Window w, rgb_image* out) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return false;
  out->width = a.width;
  out->height = a.height;
  out->rgb.resize(size_t(a.width) * size_t(a.height) * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out->rgb[(size_t(y) * size_t(a.width) + size_t(x)) * 3];
      o[0] = uint8_t((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
      o[1] = uint8_t((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
      o[2] = uint8_t((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
    }
  }
  XDestroyImage(img);
  return true;
}

int send_key(const char* display, const char* window, const char* keysym) {
  display_ptr d(display);
  if (!d.d) return fprintf(stderr, "window_pixels: cannot open display %s\n", display), 1;
  const Window w = Window(strtoul(window, nullptr, 0));
  const KeySym sym = XStringToKeysym(keysym);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d.d, sym);
  if (code == 0) return fprintf(stderr, "window_pixels: no key for %s\n", keysym), 1;
  XKeyEvent e{};
  e.display = d.d;
  e.window = w;
  e.root = DefaultRootWindow(d.d);
  e.subwindow = None;
  e.time = CurrentTime;
  e.same_screen = True;
  e.keycode = code;
  for (const int type : {KeyPress, KeyRelease}) {
    e.type = type;
    XEvent ev{};
    ev.xkey = e;
    if (!XSendEvent(d.d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev)) {
      return fprintf(stderr, "window_pixels: cannot send to window %s\n", window), 1;
    }
  }
  XSync(d.d, False);
  return 0;
}

bool write_ppm(const rgb_image& img, const char* path) {
  file_ptr f(fopen(path, "wb"), fclose);
  if (!f) return false;
  fprintf(f.get(), "P6\n%d %d\n255\n", img.width, img.height);
  return fwrite(img.rgb.data(), 1, img.rgb.size(), f.get()) == img.rgb.size();
}

// Reads of a full-screen window take tens of milliseconds each, far more on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(180);

bool same(const rgb_image& a, const rgb_image& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// Reads the window until want_change (the pixels differ from the read before) has been seen
// `times` times in a row of reads, or the patience ran out; the last read is left in now.
int watch(const char* display, const char* window, bool want_change, int times, rgb_image* now) {
  // Fixed window, for what must not happen: between reads when waiting for stillness, so that a
  // program drawing slower than the reads is not taken for still.
  constexpr auto kStillGap = std::chrono::milliseconds(100);
  display_ptr d(display);
  if (!d.d) return fprintf(stderr, "window_pixels: cannot open display %s\n", display), 1;
  const Window w = Window(strtoul(window, nullptr, 0));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  rgb_image last;
  if (!read_window(d.d, w, &last)) {
    return fprintf(stderr, "window_pixels: window %s shows nothing\n", window), 1;
  }
  int seen = 0;
  while (seen < times) {
    if (!want_change) std::this_thread::sleep_for(kStillGap);
    if (!read_window(d.d, w, now)) {
      return fprintf(stderr, "window_pixels: window %s shows nothing\n", window), 1;
    }
    if (same(*now, last) != want_change) ++seen;
    if (seen < times && std::chrono::steady_clock::now() >= deadline) {
      return fprintf(stderr, "window_pixels: window %s %s\n", window,
                     want_change ? "stopped changing" : "kept changing"), 1;
    }
    std::swap(last, *now);
  }
  std::swap(last, *now);
  return 0;
}

int wait_changes(const char* display, const char* window, const char* count) {
  const int n = atoi(count);
  if (n < 1) return usage();
  rgb_image now;
  return watch(display, window, true, n, &now);
}

int wait_still(const char* display, const char* window, const char* out) {
  rgb_image now;
  if (const int r = watch(display, window, false, 1, &now)) return r;
  if (!write_ppm(now, out)) return fprintf(stderr, "window_pixels: cannot write %s\n", out), 1;
  return 0;
}

bool read_ppm(FILE* f, rgb_image* img) {
  int max = 0;
  if (fscanf(f, "P6 %d %d %d", &img->width, &img->height, &max) != 3 || max != 255 ||
      img->width < 1 || img->height < 1 || img->width > 65535 || img->height > 65535 ||
      fgetc(f) == EOF) {
    return false;
  }
  img->rgb.resize(size_t(img->width) * size_t(img->height) * 3);
  return fread(img->rgb.data(), 1, img->rgb.size(), f) == img->rgb.size();
}

#ifdef ZYK_WINDOW_PIXELS_PNG
bool read_png(FILE* f, rgb_image* img) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {  // libpng reports its errors here
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_palette_to_rgb(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  img->width = int(png_get_image_width(png, info));
  img->height = int(png_get_image_height(png, info));
  if (png_get_rowbytes(png, info) != size_t(img->width) * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  img->rgb.resize(size_t(img->width) * size_t(img->height) * 3);
  for (int y = 0; y < img->height; ++y) {
    png_read_row(png, &img->rgb[size_t(y) * size_t(img->width) * 3], nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}
#endif

bool read_image(const char* path, rgb_image* img) {
  file_ptr f(fopen(path, "rb"), fclose);
  if (!f) return false;
  const int first = fgetc(f.get());
  ungetc(first, f.get());
  if (first == 'P') return read_ppm(f.get(), img);
#ifdef ZYK_WINDOW_PIXELS_PNG
  return read_png(f.get(), img);
#else
  return false;
#endif
}

// Peak signal-to-noise ratio of b against a (same size); infinity for equal images.
double psnr_of(const rgb_image& a, const rgb_image& b) {
  double squares = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    squares += d * d;
  }
  if (squares == 0) return INFINITY;
  const double mse = squares / double(a.rgb.size());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

void print_psnr(double value) {
  if (std::isinf(value)) {
    puts("psnr inf dB");
  } else {
    printf("psnr %.1f dB\n", value);
  }
}

bool sizes_differ(const char* a_name, const rgb_image& a, const char* b_name,
                  const rgb_image& b) {
  if (a.width == b.width && a.height == b.height) return false;
  fprintf(stderr, "window_pixels: %s is %dx%d, %s is %dx%d\n", a_name, a.width, a.height, b_name,
          b.width, b.height);
  return true;
}

int psnr(const char* a_path, const char* b_path) {
  rgb_image a, b;
  if (!read_image(a_path, &a)) return fprintf(stderr, "window_pixels: cannot read %s\n", a_path), 1;
  if (!read_image(b_path, &b)) return fprintf(stderr, "window_pixels: cannot read %s\n", b_path), 1;
  if (sizes_differ(a_path, a, b_path, b)) return 1;
  print_psnr(psnr_of(a, b));
  return 0;
}

int wait_match(const char* display, const char* window, const char* image, const char* floor) {
  rgb_image want, now;
  if (!read_image(image, &want)) {
    return fprintf(stderr, "window_pixels: cannot read %s\n", image), 1;
  }
  const double at_least = strcmp(floor, "inf") == 0 ? INFINITY : atof(floor);
  display_ptr d(display);
  if (!d.d) return fprintf(stderr, "window_pixels: cannot open display %s\n", display), 1;
  const Window w = Window(strtoul(window, nullptr, 0));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  double value = -INFINITY;
  while (value < at_least) {
    if (std::chrono::steady_clock::now() >= deadline) {
      print_psnr(value);
      return fprintf(stderr, "window_pixels: window %s never showed %s\n", window, image), 1;
    }
    if (!read_window(d.d, w, &now)) {
      return fprintf(stderr, "window_pixels: window %s shows nothing\n", window), 1;
    }
    if (sizes_differ(window, now, image, want)) return 1;
    value = psnr_of(want, now);
    if (value < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  print_psnr(value);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "key" && argc == 5) return send_key(argv[2], argv[3], argv[4]);
  if (verb == "changes" && argc == 5) return wait_changes(argv[2], argv[3], argv[4]);
  if (verb == "still" && argc == 5) return wait_still(argv[2], argv[3], argv[4]);
  if (verb == "psnr" && argc == 4) return psnr(argv[2], argv[3]);
  if (verb == "match" && argc == 6) return wait_match(argv[2], argv[3], argv[4], argv[5]);
  return usage();
}
