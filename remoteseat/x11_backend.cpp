#include "remoteseat/x11_backend.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/zyk_common.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/session_bound.h"
#include "receiver/engine/tile_bands.h"
#include "receiver/engine/window.h"
#include "remoteseat/window_search.h"
#include "remoteseat/x_errors.h"

static const zyk::log vlog("remoteseat.x11_backend");

namespace remoteseat {

namespace {

struct image_buffer {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
};

// One record's drawing state, kept in its patches field.
struct image_buffers {
  Window window = 0;
  GC gc = nullptr;
  bool alpha = false;    // depth 32: the alpha byte is set opaque
  bool refused = false;  // a visual we cannot paint: nothing is drawn
  int32_t cols = 0, rows = 0;          // the buffers' size
  int32_t view_w = 0, view_h = 0;      // the viewer window's size they were made for
  int64_t held = 0;                    // what the buffers count in the session's bound
  image_buffer buf[2];
};

// What the backend has drawn over the viewer's own picture, per record: the places the viewer
// must repaint from its framebuffer once a window no longer covers them. Also read by
// x11_backend_restore_viewer from another thread, hence the lock; once stopped, nothing more is
// drawn.
struct shown_area {
  Window window = 0;
  std::vector<area_rect> rects;
};
std::mutex g_shown_lock;
std::map<const wndw*, shown_area> g_shown;  // under g_shown_lock
bool g_stopped = false;                      // under g_shown_lock

Display* g_display = nullptr;
std::atomic<int64_t> g_budget{kBufferBudgetDefault};
std::atomic<int64_t> g_held{0};
std::atomic<int> g_error_pause_ms{kErrorPauseMsDefault};
std::atomic<bool> g_no_shm{false};

constexpr int32_t kBytesPerPixel = 4;

image_buffers* buffers_of(const wndw* w) { return static_cast<image_buffers*>(w->patches); }

Display* display() {
  if (!g_display) {
    install_x_error_handler();
    g_display = XOpenDisplay(nullptr);
    if (!g_display) vlog.always("HBQ: cannot open the X display\n");
  }
  return g_display;
}

void release_buffer(Display* dpy, image_buffer& b) {
  if (!b.image) return;
  const int64_t bytes = int64_t(b.image->bytes_per_line) * b.image->height;
  if (b.shared) {
    XShmDetach(dpy, &b.shm);
    XSync(dpy, False);  // the server lets go of the segment before we do
    b.image->data = nullptr;
    XDestroyImage(b.image);
    shmdt(b.shm.shmaddr);
  } else {
    XDestroyImage(b.image);  // frees the data too
  }
  g_held.fetch_sub(bytes);
  b = image_buffer{};
}

// A shared segment, removed at once after the server attached it (it goes when both let go).
bool make_shared(Display* dpy, Visual* visual, int depth, int32_t cols, int32_t rows,
                 image_buffer* b) {
  // Shared pixels go to the server as they are: only to a server that takes these bytes so.
  if (g_no_shm.load() || ImageByteOrder(dpy) != LSBFirst || !XShmQueryExtension(dpy)) {
    return false;
  }
  XImage* img = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &b->shm,
                                unsigned(cols), unsigned(rows));
  if (!img) return false;
  const size_t bytes = size_t(img->bytes_per_line) * size_t(rows);
  b->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (b->shm.shmid < 0) {
    XDestroyImage(img);
    return false;
  }
  b->shm.shmaddr = img->data = static_cast<char*>(shmat(b->shm.shmid, nullptr, 0));
  bool ok = b->shm.shmaddr != reinterpret_cast<char*>(-1);
  if (ok) {
    b->shm.readOnly = True;
    quiet_x_errors quiet;  // a server on another machine refuses the segment: then not shared
    const int64_t before = x_error_count();
    ok = XShmAttach(dpy, &b->shm) && (XSync(dpy, False), x_error_count() == before);
  }
  shmctl(b->shm.shmid, IPC_RMID, nullptr);
  if (!ok) {
    if (b->shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(b->shm.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    return false;
  }
  b->image = img;
  b->shared = true;
  return true;
}

bool make_plain(Display* dpy, Visual* visual, int depth, int32_t cols, int32_t rows,
                image_buffer* b) {
  const size_t stride = size_t(cols) * kBytesPerPixel;
  char* data = static_cast<char*>(std::calloc(size_t(rows), stride));
  if (!data) return false;
  b->image = XCreateImage(dpy, visual, unsigned(depth), ZPixmap, 0, data, unsigned(cols),
                          unsigned(rows), 32, int(stride));
  if (!b->image) {
    std::free(data);
    return false;
  }
  b->image->byte_order = LSBFirst;  // our BGRA bytes; Xlib reorders them for another server
  return true;
}

// Depth 24 or 32 TrueColor with the masks that take BGRA bytes as they are.
bool paintable(const XWindowAttributes& a) {
  const Visual* v = a.visual;
  return v && v->c_class == TrueColor && (a.depth == 24 || a.depth == 32) &&
         v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
}

void initialize_window(wndw* w);
int configure_window(wndw* w);
void release_window_buffers(wndw* w);
void resize_hook(wndw*) {}
int paint_pix(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
              void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile);
void do_swap(wndw* w);
void release_window(wndw* w);

Window find_destination(Display* dpy, wndw* w) {
  if (w->use_vnc) {
    const Window found = find_viewer_window(dpy);
    vlog.trace("vncroot = %lx\n", found);
    return found;
  }
  return find_window_by_xid(dpy, w->appWindow);
}

// A destination that is missing is searched for with each packet of its records (the viewer may
// be restarted at any time): told once when it goes and once when it is found again; frames in
// between are dropped without a word. Every record of a VNC session shares the viewer's window,
// so they share one entry; a tagged local window has one of its own.
std::mutex g_missing_lock;
std::set<uint64_t> g_missing;  // under g_missing_lock

constexpr uint64_t kViewerWindowKey = uint64_t(1) << 32;
uint64_t destination_key(const wndw* w) { return w->use_vnc ? kViewerWindowKey : w->appWindow; }

std::string destination_name(const wndw* w) {
  if (w->use_vnc) return "VNC viewer window";
  char name[64];
  std::snprintf(name, sizeof name, "window showing application window 0x%x", w->appWindow);
  return name;
}

// The destination went (gone_text tells it) or a search did not find it.
void note_missing(const wndw* w, const char* gone_text) {
  std::lock_guard<std::mutex> hold(g_missing_lock);
  if (!g_missing.insert(destination_key(w)).second) return;
  if (gone_text) {
    vlog.always("%s", gone_text);
  } else {
    vlog.always("HBQ: the %s is not there; looking for it again with each frame\n",
                destination_name(w).c_str());
  }
}

void note_found(const wndw* w, Window found) {
  std::lock_guard<std::mutex> hold(g_missing_lock);
  if (g_missing.erase(destination_key(w)) == 0) return;
  vlog.always("HBQ: found the %s (0x%lx); painting into it\n", destination_name(w).c_str(),
              found);
}

bool destination_missing(const wndw* w) {
  std::lock_guard<std::mutex> hold(g_missing_lock);
  return g_missing.count(destination_key(w)) != 0;
}

void initialize_window(wndw* w) {
  if (w->appWindow == 0) {
    vlog.trace("wndw->appWindow NOT set, use root\n");
    vlog.trace("NOT SUPPORTED FOR WIN32 YET!\n");
    w->initialised = 1;  // no destination: nothing of it is drawn
    return;
  }
  vlog.trace("wndw->appWindow is set\n");
  Display* dpy = display();
  const Window found = dpy ? find_destination(dpy, w) : 0;
  XWindowAttributes a{};
  if (!found || !XGetWindowAttributes(dpy, found, &a)) {
    w->initialised = 0;
    if (dpy) note_missing(w, nullptr);
    return;
  }
  note_found(w, found);
  auto* b = buffers_of(w);
  if (!b) w->patches = b = new image_buffers;
  release_window_buffers(w);
  if (b->gc) XFreeGC(dpy, b->gc);
  b->gc = nullptr;
  *b = image_buffers{};
  b->window = found;
  w->localWindow = found;
  w->initialised = 1;
  if (!paintable(a)) {
    b->refused = true;
    w->draw_context = 0;
    vlog.always(
        "HBQ: window 0x%lx has a visual that cannot be painted (depth %d, class %d); "
        "only depth 24 or 32 TrueColor with masks ff0000/ff00/ff is; nothing is drawn "
        "into it\n",
        found, a.depth, a.visual ? a.visual->c_class : -1);
    return;
  }
  b->alpha = a.depth == 32;
  // The VNC viewer draws into child windows of its toplevel: paint over them.
  XGCValues values{};
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  b->gc = XCreateGC(dpy, found, GCSubwindowMode | GCGraphicsExposures, &values);
  XSelectInput(dpy, found, StructureNotifyMask);  // size changes remake the buffers
  w->draw_context = reinterpret_cast<uintptr_t>(b->gc);
  vlog.trace("GetWindowDC for dstWindow:0x%lx is HDC:0x%lx\n", found,
             static_cast<unsigned long>(w->draw_context));
  // The sender's announced image size wins over the window's: its stripes are laid out in it.
  if (w->width <= 0 || w->height <= 0) {
    w->width = a.width;
    w->height = a.height;
  }
  configure_window(w);
}

int configure_window(wndw* w) {
  auto* b = buffers_of(w);
  if (!b) w->patches = b = new image_buffers;
  release_window_buffers(w);
  if (w->width <= 0 || w->height <= 0) {
    vlog.always("HBQ: ConfigureWindow: zero width %d and/or height %d\n", w->width, w->height);
    return 1;
  }
  Display* dpy = display();
  XWindowAttributes a{};
  if (!dpy || !b->window || b->refused || !XGetWindowAttributes(dpy, b->window, &a)) return 1;
  b->view_w = a.width;
  b->view_h = a.height;
  // Only what the viewer window can show is kept.
  const int32_t cols = std::min(w->width, a.width), rows = std::min(w->height, a.height);
  const int64_t bytes = 2 * int64_t(cols) * rows * kBytesPerPixel;
  if (g_held.load() + bytes > g_budget.load()) {
    // Once per window a sender announces: a flood of windows is told once a second.
    static Once_a_second over_limit;
    over_limit.print("HBQ: ConfigureWindow - ERROR - image buffers of %dx%d for window %x would "
                     "pass the viewer's limit of %lld MiB\nHBQ: ConfigureWindow - ERROR!\n",
                     cols, rows, w->appWindow, static_cast<long long>(g_budget.load() >> 20));
    receiver_refusals().windows_over_bound.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // The buffers count in the session's bound too, as whole pages.
  const int64_t held = 2 * heap_bytes(int64_t(cols) * rows * kBytesPerPixel);
  if (!hold_window_bytes(w, held)) {
    report_window_refused(w, held, "image buffers");
    return 0;
  }
  b->held = held;
  for (image_buffer& buf : b->buf) {
    if (!make_shared(dpy, a.visual, a.depth, cols, rows, &buf) &&
        !make_plain(dpy, a.visual, a.depth, cols, rows, &buf)) {
      vlog.always("HBQ: ConfigureWindow - ERROR - image buffer failed - error:%d\n", errno);
      vlog.always("HBQ: ConfigureWindow - ERROR!\n");
      release_window_buffers(w);
      return 0;
    }
    g_held.fetch_add(int64_t(buf.image->bytes_per_line) * rows);
  }
  b->cols = cols;
  b->rows = rows;
  return 1;
}

void release_window_buffers(wndw* w) {
  auto* b = buffers_of(w);
  if (!b) return;
  for (image_buffer& buf : b->buf) {
    if (buf.image) release_buffer(display(), buf);
  }
  release_window_bytes(w, b->held);
  b->held = 0;
  b->cols = b->rows = 0;
}

// Copies band rows of the bottom-up source into the top-down buffer, clipped to it.
void copy_band(const image_buffers& b, XImage* img, const tile_band& band, const uint8_t* src,
               int32_t src_width, int32_t src_rows) {
  const int32_t x0 = std::max(band.x0, 0), x1 = std::min(band.x1, b.cols);
  const int32_t y0 = std::max(band.y0, 0), y1 = std::min(band.y1, b.rows);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t row_bytes = size_t(x1 - x0) * kBytesPerPixel;
  for (int32_t r = y0; r < y1; ++r) {
    const int64_t src_row = int64_t(band.src_row) + (band.y1 - 1 - r);
    if (src_row < 0 || src_row >= src_rows) continue;
    const uint8_t* from =
        src + (src_row * src_width + (x0 - band.x0)) * kBytesPerPixel;
    auto* to = reinterpret_cast<uint8_t*>(img->data) + int64_t(r) * img->bytes_per_line +
               int64_t(x0) * kBytesPerPixel;
    std::memcpy(to, from, row_bytes);
    if (b.alpha) {
      for (size_t i = 3; i < row_bytes; i += kBytesPerPixel) to[i] = 0xFF;
    }
  }
}

int paint_pix(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
              void* pixels, jrt_free_fn, const tile_geometry* tile) {
  const auto* b = buffers_of(w);
  if (b && b->refused) return 1;
  XImage* img = b ? b->buf[w->buffer_index & 1].image : nullptr;
  if (!img && !w->initialised && destination_missing(w)) return 1;  // its absence is told already
  if (!img) {
    static Once_a_second no_segment;  // a sender can cause it with every packet
    no_segment.print("HBQ: PaintPix - ERROR - No allocated shared memory segment for pixels!\n");
    return 1;
  }
  if (!pixels || width < 1 || height < 1) return 1;
  const tile_geometry none{};
  const tile_band_layout layout = tile_bands(x, y, width, height, mcus, tile ? *tile : none);
  for (int i = 0; i < layout.count; ++i) {
    copy_band(*b, img, layout.bands[i], static_cast<const uint8_t*>(pixels), width, height);
  }
  return 1;
}

// What happened to the viewer window, from the events already queued (no round trip).
enum class window_change { none, resized, gone };

window_change viewer_window_change(Display* dpy, image_buffers* b) {
  XEvent e;
  window_change change = window_change::none;
  while (XCheckWindowEvent(dpy, b->window, StructureNotifyMask, &e)) {
    if (e.type == DestroyNotify) return window_change::gone;
    if (e.type == ConfigureNotify &&
        (e.xconfigure.width != b->view_w || e.xconfigure.height != b->view_h)) {
      change = window_change::resized;
    }
  }
  return change;
}

// The viewer went away (a viewer restarted, say): the record searches for its window again.
void forget_window(Display* dpy, wndw* w, image_buffers* b) {
  char gone[128];
  std::snprintf(gone, sizeof gone, "HBQ: viewer window 0x%lx is gone; looking for it again\n",
                b->window);
  note_missing(w, gone);
  {
    std::lock_guard<std::mutex> hold(g_shown_lock);
    g_shown.erase(w);  // nothing of it is left to repaint
  }
  release_window_buffers(w);
  if (b->gc) XFreeGC(dpy, b->gc);
  *b = image_buffers{};
  w->localWindow = 0;
  w->draw_context = 0;
  w->initialised = 0;
}

// Draws the rectangle, clipped to the buffers, and adds what it drew to drawn.
void put_rect(Display* dpy, const image_buffers& b, const image_buffer& buf, int32_t x,
              int32_t y, int32_t w, int32_t h, std::vector<area_rect>* drawn) {
  const int64_t x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int64_t x1 = std::min(int64_t(x) + w, int64_t(b.cols));
  const int64_t y1 = std::min(int64_t(y) + h, int64_t(b.rows));
  if (x0 >= x1 || y0 >= y1) return;
  drawn->push_back({int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)});
  const auto uw = unsigned(x1 - x0), uh = unsigned(y1 - y0);
  // Scroll offsets of a foreign window are not available on X: they are 0.
  if (buf.shared) {
    XShmPutImage(dpy, b.window, b.gc, buf.image, int(x0), int(y0), int(x0), int(y0), uw, uh,
                 False);
  } else {
    XPutImage(dpy, b.window, b.gc, buf.image, int(x0), int(y0), int(x0), int(y0), uw, uh);
  }
}

// The viewer repaints r of window from its own framebuffer: the server clears r in the window
// and in each of its descendants (the viewer may draw into children), which sends the viewer an
// Expose of exactly that part.
void expose_in_tree(Display* dpy, Window window, const area_rect& r, int depth) {
  XClearArea(dpy, window, r.x, r.y, unsigned(r.w), unsigned(r.h), True);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (depth >= 8 || !XQueryTree(dpy, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    const int32_t cx = a.x + a.border_width, cy = a.y + a.border_width;
    const int32_t x0 = std::max(r.x, cx), y0 = std::max(r.y, cy);
    const int32_t x1 = std::min(r.x + r.w, cx + a.width), y1 = std::min(r.y + r.h, cy + a.height);
    if (x0 < x1 && y0 < y1) expose_in_tree(dpy, children[i], {x0 - cx, y0 - cy, x1 - x0, y1 - y0},
                                           depth + 1);
  }
  if (children) XFree(children);
}

}  // namespace

void expose_area(Display* dpy, Window window, const area_rect& r) {
  // A width or height of 0 would clear to the window's edge.
  if (r.w <= 0 || r.h <= 0) return;
  quiet_x_errors quiet;  // the viewer's windows may be going away meanwhile
  expose_in_tree(dpy, window, r, 0);
}

std::vector<area_rect> subtract_rects(const std::vector<area_rect>& from,
                                      const std::vector<area_rect>& away) {
  std::vector<area_rect> left = from;
  for (const area_rect& c : away) {
    std::vector<area_rect> next;
    for (const area_rect& a : left) {
      const int32_t x0 = std::max(a.x, c.x), y0 = std::max(a.y, c.y);
      const int32_t x1 = std::min(a.x + a.w, c.x + c.w), y1 = std::min(a.y + a.h, c.y + c.h);
      if (x0 >= x1 || y0 >= y1) {
        next.push_back(a);
        continue;
      }
      // Above and below the overlap across a's width, then left and right of it beside it.
      if (a.y < y0) next.push_back({a.x, a.y, a.w, y0 - a.y});
      if (y1 < a.y + a.h) next.push_back({a.x, y1, a.w, a.y + a.h - y1});
      if (a.x < x0) next.push_back({a.x, y0, x0 - a.x, y1 - y0});
      if (x1 < a.x + a.w) next.push_back({x1, y0, a.x + a.w - x1, y1 - y0});
    }
    left = std::move(next);
  }
  return left;
}

namespace {

// Called with g_shown_lock held, after the frame's rectangles were drawn: what the window showed
// before and covers no more, and no other window of the viewer shows, is repainted by the viewer.
void uncover(Display* dpy, const wndw* w, Window window, std::vector<area_rect> drawn) {
  shown_area& mine = g_shown[w];
  if (mine.window == window && !mine.rects.empty()) {
    std::vector<area_rect> still_covered = drawn;
    for (const auto& [other, area] : g_shown) {
      if (other != w && area.window == window) {
        still_covered.insert(still_covered.end(), area.rects.begin(), area.rects.end());
      }
    }
    for (const area_rect& r : subtract_rects(mine.rects, still_covered)) {
      expose_area(dpy, window, r);
    }
  }
  mine.window = window;
  mine.rects = std::move(drawn);
}

// Whether this painter thread's last swap put its frame onto a window.
thread_local bool t_last_swap_shown = false;

void do_swap(wndw* w) {
  t_last_swap_shown = false;
  auto* b = buffers_of(w);
  if (b && b->refused) return;
  Display* dpy = display();
  const window_change change =
      dpy && b && b->window ? viewer_window_change(dpy, b) : window_change::none;
  if (change == window_change::gone) {
    forget_window(dpy, w, b);
    return;
  }
  // A frame for a destination being searched for: its absence is told already.
  if (!w->initialised && destination_missing(w)) return;
  const image_buffer* buf = b ? &b->buf[w->buffer_index & 1] : nullptr;
  XImage* img = buf ? buf->image : nullptr;
  if (!dpy || !b || !b->gc || !img) {
    vlog.always("HBQ: DoSwap - ERROR - bad shared memory or HDC for pixels!\n");
    vlog.trace("gc=%lx map=%p pb=%p\n", static_cast<unsigned long>(w->draw_context),
               static_cast<void*>(img), img ? static_cast<void*>(img->data) : nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_error_pause_ms.load()));
    return;
  }
  std::lock_guard<std::mutex> hold(g_shown_lock);
  if (g_stopped) return;
  std::vector<area_rect> drawn;
  if (w->visible_region) {
    for (const region_box& r : w->visible_region->boxes) {
      put_rect(dpy, *b, *buf, r.left, r.top, int32_t(r.right) - r.left, int32_t(r.bottom) - r.top,
               &drawn);
    }
  } else {
    put_rect(dpy, *b, *buf, w->dirty_x, w->dirty_y, w->dirty_w, w->dirty_h, &drawn);
  }
  uncover(dpy, w, b->window, std::move(drawn));
  XSync(dpy, False);  // the server has read the buffer before the painter writes it again
  t_last_swap_shown = true;
  // A new size takes effect from the next frame on (this one is on the screen already).
  if (change == window_change::resized) configure_window(w);
}

// The window's visible region changed: what it showed outside the region, all of it when the
// window shows nothing, is repainted by the viewer now, as no frame may come to do it.
void region_changed(wndw* w) {
  const auto* b = buffers_of(w);
  Display* dpy = b && !b->refused && b->window ? display() : nullptr;
  if (!dpy) return;
  std::lock_guard<std::mutex> hold(g_shown_lock);
  const auto it = g_shown.find(w);
  if (g_stopped || it == g_shown.end() || it->second.window != b->window) return;
  std::vector<area_rect> kept;
  if (w->visible_region) {
    for (const area_rect& r : it->second.rects) {
      for (const region_box& box : w->visible_region->boxes) {
        const int32_t x0 = std::max<int32_t>(r.x, box.left), y0 = std::max<int32_t>(r.y, box.top);
        const int32_t x1 = std::min<int32_t>(r.x + r.w, box.right);
        const int32_t y1 = std::min<int32_t>(r.y + r.h, box.bottom);
        if (x0 < x1 && y0 < y1) kept.push_back({x0, y0, x1 - x0, y1 - y0});
      }
    }
  }
  uncover(dpy, w, b->window, std::move(kept));
  XFlush(dpy);
}

void release_window(wndw* w) {
  if (!w->use_vnc) {
    std::lock_guard<std::mutex> hold(g_missing_lock);
    g_missing.erase(destination_key(w));
  }
  {
    // The window's frames end here: the viewer shows the desktop where they were.
    std::lock_guard<std::mutex> hold(g_shown_lock);
    const auto it = g_shown.find(w);
    if (it != g_shown.end()) {
      if (Display* dpy = display(); dpy && !g_stopped) {
        for (const area_rect& r : it->second.rects) expose_area(dpy, it->second.window, r);
        XFlush(dpy);
      }
      g_shown.erase(it);
    }
  }
  auto* b = buffers_of(w);
  if (!b) return;
  release_window_buffers(w);
  if (b->gc) XFreeGC(display(), b->gc);
  delete b;
  w->patches = nullptr;
  w->draw_context = 0;
}

}  // namespace

const window_backend x11_window_backend = {initialize_window, configure_window,
                                           release_window_buffers, resize_hook,
                                           paint_pix,         do_swap,
                                           nullptr,           release_window,
                                           region_changed};

bool x11_backend_last_swap_shown() { return t_last_swap_shown; }

void x11_backend_set_display(Display* dpy) {
  install_x_error_handler();
  g_display = dpy;
}

Display* x11_backend_display() { return display(); }

buffer_info x11_backend_buffers(const wndw* w) {
  buffer_info info;
  if (const auto* b = buffers_of(w)) {
    info.cols = b->cols;
    info.rows = b->rows;
    info.shared = b->buf[0].shared;
    info.refused = b->refused;
  }
  return info;
}

void x11_backend_set_budget(int64_t bytes) {
  g_budget.store(bytes > 0 ? bytes : kBufferBudgetDefault);
}
int64_t x11_backend_bytes_held() { return g_held.load(); }
void x11_backend_set_error_pause_ms(int ms) {
  g_error_pause_ms.store(ms >= 0 ? ms : kErrorPauseMsDefault);
}
void x11_backend_disable_shm(bool disable) { g_no_shm.store(disable); }

void x11_backend_restore_viewer() {
  std::lock_guard<std::mutex> hold(g_shown_lock);
  if (g_stopped) return;
  g_stopped = true;
  if (g_shown.empty()) return;
  // A connection of this thread's own: the painter's belongs to the painter.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  for (const auto& [record, area] : g_shown) {
    for (const area_rect& r : area.rects) expose_area(dpy, area.window, r);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace remoteseat
