// The X11 window backend on Xvfb servers of its own: patches land top-down and clipped, frames
// reach the window (shared memory and plain), windows larger than 2600x2600 are painted whole,
// buffers follow the window's size and stay within their budget, an unpaintable visual is
// refused once, and an X error is reported without ending anything.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jrt/libjrt/jrt_config.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/session_bound.h"
#include "receiver/engine/window.h"
#include "remoteseat/x11_backend.h"
#include "remoteseat/x_errors.h"
#include "remoteseat/tests/xvfb_server.h"

using namespace remoteseat;

namespace {

constexpr uint32_t kRed = 0xffff0000, kBlue = 0xff0000ff, kGreen = 0xff00ff00;

// BGRA rows of one colour each, bottom row first as the engine hands them over.
std::vector<uint32_t> rows_of(int w, const std::vector<uint32_t>& colours) {
  std::vector<uint32_t> px;
  for (uint32_t c : colours) px.insert(px.end(), size_t(w), c);
  return px;
}

uint32_t pixel_at(Display* dpy, Window w, int x, int y) {
  XImage* img = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xdeadbeef;
  const uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
  XDestroyImage(img);
  return p | 0xff000000;
}

std::string tag_of(uint32_t id) {
  char t[32];
  snprintf(t, sizeof t, "viewer\nXID=%x", id);
  return t;
}

class Backend : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { server = new xvfb_server("3000x2800x24"); }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    ASSERT_NE(server->dpy(), nullptr) << "Xvfb did not start";
    dpy = server->dpy();
    x11_backend_set_display(dpy);
    x11_backend_disable_shm(GetParam());
    x11_backend_set_error_pause_ms(0);
    jrt_read_config();
  }
  void TearDown() override {
    for (auto& r : records) x11_window_backend.ReleaseWindow(r.get());
    for (Window w : windows) XDestroyWindow(dpy, w);
    XSync(dpy, False);
    x11_backend_disable_shm(false);
  }
  // A viewer window tagged for id and a record initialised on it.
  wndw* record(uint32_t id, int w, int h, int image_w = 0, int image_h = 0) {
    windows.push_back(server->window(0, 0, 0, w, h, tag_of(id).c_str(), "test"));
    records.push_back(std::make_unique<wndw>());
    wndw* r = records.back().get();
    r->appWindow = id;
    r->width = image_w;
    r->height = image_h;
    x11_window_backend.InitializeWindow(r);
    return r;
  }
  void swap(wndw* r, int x, int y, int w, int h) {
    r->dirty_x = x;
    r->dirty_y = y;
    r->dirty_w = w;
    r->dirty_h = h;
    x11_window_backend.DoSwap(r);
  }
  int paint(wndw* r, int x, int y, int w, int h, std::vector<uint32_t> px) {
    return x11_window_backend.PaintPix(r, x, y, w, h, 0, px.data(), nullptr, nullptr);
  }
  static xvfb_server* server;
  Display* dpy = nullptr;
  std::vector<std::unique_ptr<wndw>> records;
  std::vector<Window> windows;
};

xvfb_server* Backend::server = nullptr;

TEST_P(Backend, PatchRowsArriveTopDownAndClipped) {
  wndw* r = record(0x101, 40, 30);
  ASSERT_EQ(r->initialised, 1);
  EXPECT_EQ(x11_backend_buffers(r).shared, !GetParam());
  // First row in memory red, second blue: blue is image row 0.
  EXPECT_EQ(paint(r, 0, 0, 10, 2, rows_of(10, {kRed, kBlue})), 1);
  // Past the right and bottom edges: clipped, rows keep their places.
  EXPECT_EQ(paint(r, 35, 27, 10, 4, rows_of(10, {kRed, kGreen, kBlue, kGreen})), 1);
  EXPECT_EQ(paint(r, 40, 0, 5, 1, rows_of(5, {kRed})), 1);  // wholly outside
  swap(r, 0, 0, 40, 30);
  EXPECT_EQ(pixel_at(dpy, windows[0], 0, 0), kBlue);
  EXPECT_EQ(pixel_at(dpy, windows[0], 9, 1), kRed);
  EXPECT_EQ(pixel_at(dpy, windows[0], 10, 0), 0xff000000u);
  EXPECT_EQ(pixel_at(dpy, windows[0], 35, 27), kGreen);  // the patch's top row
  EXPECT_EQ(pixel_at(dpy, windows[0], 39, 28), kBlue);
  EXPECT_EQ(pixel_at(dpy, windows[0], 39, 29), kGreen);  // its last row inside the image
}

// A UDP tile is a run of MCUs that wraps onto the row above: painted in bands as every backend
// lays tiles out.
TEST_P(Backend, TileWrapsOntoTheRowAbove) {
  wndw* r = record(0x10a, 64, 32);
  const tile_geometry g{0, 64, 16, 16};
  std::vector<uint32_t> px = rows_of(64, std::vector<uint32_t>(16, kRed));
  const std::vector<uint32_t> upper = rows_of(64, std::vector<uint32_t>(16, kBlue));
  px.insert(px.end(), upper.begin(), upper.end());
  // Four MCUs from column 32 of the MCU row at 16: two there, two on the row above from 0.
  EXPECT_EQ(x11_window_backend.PaintPix(r, 32, 16, 64, 32, 4, px.data(), nullptr, &g), 1);
  swap(r, 0, 0, 64, 32);
  EXPECT_EQ(pixel_at(dpy, windows[0], 40, 20), kRed);
  EXPECT_EQ(pixel_at(dpy, windows[0], 10, 5), kBlue);
  EXPECT_EQ(pixel_at(dpy, windows[0], 40, 5), 0xff000000u);
  EXPECT_EQ(pixel_at(dpy, windows[0], 10, 20), 0xff000000u);
}

TEST_P(Backend, SwapDrawsOnlyTheDirtyRectangleOrTheVisibleBoxes) {
  wndw* r = record(0x102, 60, 20);
  paint(r, 0, 0, 60, 20, rows_of(60, std::vector<uint32_t>(20, kGreen)));
  swap(r, 10, 5, 5, 5);
  EXPECT_EQ(pixel_at(dpy, windows[0], 12, 7), kGreen);
  EXPECT_EQ(pixel_at(dpy, windows[0], 9, 7), 0xff000000u);
  r->visible_region = new region_record{{{30, 40, 0, 2}, {50, 52, 10, 12}}};
  swap(r, 0, 0, 60, 20);
  EXPECT_EQ(pixel_at(dpy, windows[0], 35, 1), kGreen);
  EXPECT_EQ(pixel_at(dpy, windows[0], 51, 11), kGreen);
  EXPECT_EQ(pixel_at(dpy, windows[0], 45, 1), 0xff000000u);
}

// Where a window's frame no longer reaches (it moved, shrank, was cut to a visible region or
// showed nothing, or its session ended), the viewer is asked to repaint exactly those places from
// its own picture: the server clears them (here to the viewer window's black) and the viewer's
// client gets Exposes of them, in children too.
TEST_P(Backend, PlacesAFrameNoLongerCoversAreRepaintedByTheViewer) {
  wndw* r = record(0x10c, 80, 60);
  const Window viewer = windows[0];
  const Window child = server->window(viewer, 60, 40, 20, 20);
  // The viewer's own client: another connection, told of exposures.
  Display* client = XOpenDisplay(server->name().c_str());
  ASSERT_NE(client, nullptr);
  XSelectInput(client, viewer, ExposureMask);
  XSelectInput(client, child, ExposureMask);
  XSync(client, False);
  paint(r, 0, 0, 80, 60, rows_of(80, std::vector<uint32_t>(60, kGreen)));
  using box = std::vector<int>;  // x, y, w, h in the viewer window
  // A step is a frame swapped at its rectangle, or (region) a new visible region with no frame,
  // as when the window left the screen: no boxes at all when it shows nothing.
  struct {
    const char* what;
    box frame;
    std::vector<box> exposed;  // the part of the previous frame to repaint
    std::optional<std::vector<box>> region = std::nullopt;
  } steps[] = {
      {"first frame", {0, 0, 30, 20}, {}},
      {"moved right", {10, 0, 30, 20}, {{0, 0, 10, 20}}},
      {"unchanged", {10, 0, 30, 20}, {}},
      {"grown", {0, 0, 40, 40}, {}},
      {"shrunk", {0, 0, 20, 40}, {{20, 0, 20, 40}}},
      {"moved away, partly over a child", {50, 30, 30, 30}, {{0, 0, 20, 40}}},
      {"moved back", {0, 0, 10, 10}, {{50, 30, 30, 30}}},
      {"grown again", {0, 0, 30, 20}, {}},
      {"cut to a region", {}, {{10, 0, 20, 20}}, std::vector<box>{{0, 0, 10, 20}}},
      {"shows nothing", {}, {{0, 0, 10, 20}}, std::vector<box>{}},
      {"shows again", {0, 0, 10, 10}, {}},
  };
  auto exposed_mask = [&] {
    XSync(client, False);
    std::vector<bool> mask(80 * 60, false);
    XEvent e;
    while (XCheckMaskEvent(client, ExposureMask, &e)) {
      const int dx = e.xexpose.window == child ? 60 : 0, dy = e.xexpose.window == child ? 40 : 0;
      for (int y = 0; y < e.xexpose.height; ++y) {
        for (int x = 0; x < e.xexpose.width; ++x) {
          mask[size_t((dy + e.xexpose.y + y) * 80 + dx + e.xexpose.x + x)] = true;
        }
      }
    }
    return mask;
  };
  auto mask_of = [](const std::vector<box>& boxes) {
    std::vector<bool> mask(80 * 60, false);
    for (const box& b : boxes) {
      for (int y = b[1]; y < b[1] + b[3]; ++y) {
        for (int x = b[0]; x < b[0] + b[2]; ++x) mask[size_t(y * 80 + x)] = true;
      }
    }
    return mask;
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    delete r->visible_region;
    r->visible_region = nullptr;
    if (s.region) {
      r->visible_region = new region_record;
      for (const box& b : *s.region) {
        r->visible_region->boxes.push_back({int16_t(b[0]), int16_t(b[0] + b[2]), int16_t(b[1]),
                                            int16_t(b[1] + b[3])});
      }
      x11_window_backend.RegionChanged(r);
    } else {
      swap(r, s.frame[0], s.frame[1], s.frame[2], s.frame[3]);
    }
    EXPECT_EQ(exposed_mask(), mask_of(s.exposed));
    const box shown = s.region ? (s.region->empty() ? box{0, 0, 0, 0} : s.region->front())
                               : s.frame;
    for (const box& b : s.exposed) {
      // A place left is the viewer's again, unless the frame covers it now.
      const bool covered = b[0] >= shown[0] && b[0] < shown[0] + shown[2] &&
                           b[1] >= shown[1] && b[1] < shown[1] + shown[3];
      EXPECT_EQ(pixel_at(dpy, viewer, b[0], b[1]), covered ? kGreen : 0xff000000u);
    }
    if (shown[2] > 0) {
      EXPECT_EQ(pixel_at(dpy, viewer, shown[0], shown[1]), kGreen);
    }
  }
  // The session ends: the viewer repaints all the last frame covered.
  x11_window_backend.ReleaseWindow(r);
  XSync(dpy, False);
  EXPECT_EQ(exposed_mask(), mask_of({{0, 0, 10, 10}}));
  EXPECT_EQ(pixel_at(dpy, viewer, 0, 0), 0xff000000u);
  XCloseDisplay(client);
}

TEST(BackendAreas, SubtractingRectangles) {
  using rects = std::vector<area_rect>;
  auto area = [](const rects& rs) {
    int64_t n = 0;
    for (const area_rect& r : rs) n += int64_t(r.w) * r.h;
    return n;
  };
  struct {
    rects from, away;
    int64_t left;
  } cases[] = {
      {{{0, 0, 10, 10}}, {}, 100},
      {{{0, 0, 10, 10}}, {{0, 0, 10, 10}}, 0},
      {{{0, 0, 10, 10}}, {{2, 2, 4, 4}}, 84},                // a hole: four pieces
      {{{0, 0, 10, 10}}, {{5, -5, 20, 20}}, 50},             // the right half
      {{{0, 0, 10, 10}}, {{20, 20, 5, 5}}, 100},             // apart
      {{{0, 0, 10, 10}}, {{0, 0, 5, 10}, {5, 0, 5, 5}}, 25}, // two cuts
  };
  for (const auto& c : cases) {
    const rects left = subtract_rects(c.from, c.away);
    EXPECT_EQ(area(left), c.left);
    for (const area_rect& l : left) {
      for (const area_rect& a : c.away) {
        const bool apart = l.x + l.w <= a.x || a.x + a.w <= l.x || l.y + l.h <= a.y ||
                           a.y + a.h <= l.y;
        EXPECT_TRUE(apart);
      }
    }
  }
}

TEST_P(Backend, WindowLargerThan2600IsPaintedWhole) {
  constexpr int kW = 2900, kH = 2700;
  wndw* r = record(0x103, kW, kH);
  EXPECT_EQ(x11_backend_buffers(r).cols, kW);
  EXPECT_EQ(x11_backend_buffers(r).rows, kH);
  std::vector<uint32_t> colours(kH, kGreen);
  colours[0] = kRed;         // bottom row
  colours[kH - 1] = kBlue;   // top row
  paint(r, 0, 0, kW, kH, rows_of(kW, colours));
  swap(r, 0, 0, kW, kH);
  EXPECT_EQ(pixel_at(dpy, windows[0], 0, 0), kBlue);
  EXPECT_EQ(pixel_at(dpy, windows[0], kW - 1, kH - 1), kRed);
  EXPECT_EQ(pixel_at(dpy, windows[0], 2650, 2650), kGreen);
}

TEST_P(Backend, BuffersFollowTheViewerWindowAndStayWithinBudget) {
  // The sender announces an image far larger than the window: only the visible part is kept.
  wndw* r = record(0x104, 300, 200, 4000, 3000);
  EXPECT_EQ(x11_backend_buffers(r).cols, 300);
  EXPECT_EQ(x11_backend_buffers(r).rows, 200);
  XResizeWindow(dpy, windows[0], 500, 400);
  XSync(dpy, False);
  swap(r, 0, 0, 10, 10);  // the resize is noticed at a swap
  EXPECT_EQ(x11_backend_buffers(r).cols, 500);
  EXPECT_EQ(x11_backend_buffers(r).rows, 400);

  const int64_t held = x11_backend_bytes_held();
  x11_backend_set_budget(held + 2 * 100 * 100 * 4);
  wndw* fits = record(0x105, 100, 100);
  EXPECT_EQ(x11_backend_buffers(fits).cols, 100);
  wndw* over = record(0x106, 100, 100);
  EXPECT_EQ(x11_backend_buffers(over).cols, 0) << "past the budget: no buffers";
  EXPECT_EQ(paint(over, 0, 0, 1, 1, {kRed}), 1);
  x11_backend_set_budget(0);
}

// A sender announces 64 windows of the largest screen (16384 x 16384): the buffers are sized
// from the viewer window, not from the announcement, so all of them fit the session's bound and
// the viewer's limit.
TEST_P(Backend, SixtyFourLargestScreensTakeOnlyTheViewerWindowsSize) {
  std::unique_ptr<window_table> table(window_table_create());
  const int64_t before = x11_backend_bytes_held();
  for (uint32_t id = 0x200; id < 0x200 + 64; ++id) {
    windows.push_back(server->window(0, 0, 0, 640, 480, tag_of(id).c_str(), "test"));
    wndw* r = find_window(table.get(), id, 1);
    ASSERT_NE(r, nullptr);
    r->width = r->height = 16384;
    x11_window_backend.InitializeWindow(r);
    EXPECT_EQ(x11_backend_buffers(r).cols, 640);
    EXPECT_EQ(x11_backend_buffers(r).rows, 480);
  }
  const int64_t held = x11_backend_bytes_held() - before;
  std::printf("remoteseat: 64 windows of 16384x16384 hold %.1f MiB of image buffers (session "
              "counts %.1f MiB, peak %.1f MiB)\n",
              double(held) / (1 << 20), double(table->held_bytes()) / (1 << 20),
              double(table->held_peak.load()) / (1 << 20));
  EXPECT_EQ(held, 64 * 2 * 640 * 480 * 4);
  EXPECT_LE(table->held_peak.load(), kSessionHeldBytes);
  EXPECT_LE(x11_backend_bytes_held(), kBufferBudgetDefault);
  for (int i = 0; i < table->window_count; ++i) {
    x11_window_backend.ReleaseWindow(&table->records[i]);
  }
  EXPECT_EQ(table->held_bytes(), 0);
}

// Windows whose buffers would pass the session's bound are not drawn; the others are.
TEST_P(Backend, BuffersPastTheSessionBoundAreRefused) {
  if (GetParam()) GTEST_SKIP() << "the bound does not depend on how buffers are shared";
  std::unique_ptr<window_table> table(window_table_create());
  const int64_t refused = receiver_refusals().windows_over_bound.load();
  testing::internal::CaptureStderr();
  int drawn = 0;
  for (uint32_t id = 0x300; id < 0x300 + 12; ++id) {
    windows.push_back(server->window(0, 0, 0, 2900, 2700, tag_of(id).c_str(), "test"));
    wndw* r = find_window(table.get(), id, 1);
    r->width = 2900;
    r->height = 2700;
    x11_window_backend.InitializeWindow(r);
    if (x11_backend_buffers(r).cols == 2900) ++drawn;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  const int64_t pair = 2 * heap_bytes(int64_t(2900) * 2700 * 4);
  EXPECT_EQ(drawn, int(kSessionHeldBytes / pair));
  EXPECT_EQ(receiver_refusals().windows_over_bound.load() - refused, 12 - drawn);
  EXPECT_LE(table->held_peak.load(), kSessionHeldBytes);
  EXPECT_NE(said.find("is not drawn: its image buffers"), std::string::npos) << said;
  for (int i = 0; i < table->window_count; ++i) {
    x11_window_backend.ReleaseWindow(&table->records[i]);
  }
}

TEST_P(Backend, AnXErrorIsReportedAndNothingEnds) {
  // HBQ_VIEWER_WINDOWID is taken without a check: here it names no window.
  setenv("HBQ_VIEWER_WINDOWID", "0x7ffff0", 1);
  jrt_read_config();
  wndw r;
  r.appWindow = 0x107;
  r.use_vnc = 1;
  const int64_t before = x_error_count();
  x11_window_backend.InitializeWindow(&r);
  EXPECT_GT(x_error_count(), before);
  EXPECT_EQ(r.initialised, 0) << "searched again with the next packet";
  setenv("HBQ_VIEWER_WINDOWID", "0", 1);
  jrt_read_config();
  x11_window_backend.ReleaseWindow(&r);
}

// The lines the diagnostics print while it lives.
class captured_lines {
 public:
  captured_lines() { zyk::set_log_sink(&captured_lines::add, this); }
  ~captured_lines() { zyk::set_log_sink(nullptr, nullptr); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::move(m_lines);
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (const std::string& l : m_lines) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  static void add(void* self, const char*, zyk::log_level, std::string_view text) {
    auto* me = static_cast<captured_lines*>(self);
    std::lock_guard<std::mutex> hold(me->m_lock);
    me->m_lines.emplace_back(text);
  }
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// While the viewer's window is closed, each packet searches for it and each frame end swaps for
// longer than a limiter's second: it is told once when it goes and once when it is back, and only
// the frames it showed count as shown.
TEST_P(Backend, GoneViewerWindowIsSearchedAgainAndToldOnce) {
  wndw* r = record(0x10c, 20, 20);
  const Window gone = windows[0];
  XDestroyWindow(dpy, windows[0]);
  windows.clear();
  XSync(dpy, False);
  captured_lines lines;
  swap(r, 0, 0, 20, 20);
  EXPECT_EQ(r->initialised, 0);
  EXPECT_FALSE(x11_backend_last_swap_shown());
  EXPECT_EQ(x11_backend_buffers(r).cols, 0) << "its buffers went with it";
  int shown = 0;
  const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < past) {
    x11_window_backend.InitializeWindow(r);
    EXPECT_EQ(paint(r, 0, 0, 1, 1, {kRed}), 1);
    swap(r, 0, 0, 20, 20);
    shown += x11_backend_last_swap_shown();
  }
  EXPECT_EQ(shown, 0);
  char gone_line[128];
  snprintf(gone_line, sizeof gone_line,
           "HBQ: viewer window 0x%lx is gone; looking for it again\n", gone);
  EXPECT_EQ(lines.take(), std::vector<std::string>{gone_line});
  windows.push_back(server->window(0, 0, 0, 30, 30, tag_of(0x10c).c_str(), "test"));
  x11_window_backend.InitializeWindow(r);
  x11_window_backend.InitializeWindow(r);
  EXPECT_EQ(r->localWindow, windows[0]);
  char found[128];
  snprintf(found, sizeof found,
           "HBQ: found the window showing application window 0x10c (0x%lx); painting into it\n",
           windows[0]);
  EXPECT_EQ(lines.take(), std::vector<std::string>{found});
  EXPECT_EQ(paint(r, 0, 0, 1, 1, {kRed}), 1);
  swap(r, 0, 0, 1, 1);
  EXPECT_TRUE(x11_backend_last_swap_shown());
  EXPECT_EQ(pixel_at(dpy, windows[0], 0, 0), kRed);
}

TEST_P(Backend, VncSessionPaintsIntoTheViewersWindow) {
  windows.push_back(server->window(0, 0, 0, 50, 40, tag_of(0x10b).c_str(), "test"));
  windows.push_back(server->window(0, 0, 0, 80, 60, "desktop - TigerVNC", "TigerVNC Viewer"));
  records.push_back(std::make_unique<wndw>());
  wndw* r = records.back().get();
  r->appWindow = 0x10b;
  r->use_vnc = 1;  // the tag is not looked for: the viewer's window is the destination
  x11_window_backend.InitializeWindow(r);
  EXPECT_EQ(r->localWindow, windows[1]);
  EXPECT_EQ(x11_backend_buffers(r).cols, 80);
}

TEST_P(Backend, SwapWithoutBuffersReportsAndDrawsNothing) {
  wndw r;
  r.appWindow = 0x108;
  testing::internal::CaptureStderr();
  x11_window_backend.DoSwap(&r);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "HBQ: DoSwap - ERROR - bad shared memory or HDC for pixels!\n"),
            std::string::npos);
  r.width = 10;  // no viewer window tagged 0x108: the record stays without destination
  x11_window_backend.InitializeWindow(&r);
  EXPECT_EQ(r.initialised, 0);
  x11_window_backend.ReleaseWindow(&r);
}

TEST_P(Backend, DepthThirtyTwoWindowGetsOpaqueAlpha) {
  XVisualInfo vi;
  if (!XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi)) {
    GTEST_SKIP() << "no depth-32 visual on this Xvfb";
  }
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(dpy, DefaultRootWindow(dpy), vi.visual, AllocNone);
  a.border_pixel = 0;
  a.event_mask = StructureNotifyMask;
  const Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 16, 16, 0, 32, InputOutput,
                                 vi.visual, CWColormap | CWBorderPixel | CWEventMask, &a);
  XStoreName(dpy, w, tag_of(0x109).c_str());
  XClassHint hint{const_cast<char*>("test"), const_cast<char*>("test")};
  XSetClassHint(dpy, w, &hint);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  windows.push_back(w);
  records.push_back(std::make_unique<wndw>());
  wndw* r = records.back().get();
  r->appWindow = 0x109;
  x11_window_backend.InitializeWindow(r);
  ASSERT_FALSE(x11_backend_buffers(r).refused);
  paint(r, 0, 0, 1, 1, {0x00123456});  // alpha 0 from the wire
  swap(r, 0, 0, 1, 1);
  XImage* img = XGetImage(dpy, w, 0, 0, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(uint32_t(XGetPixel(img, 0, 0)), 0xff123456u);
  XDestroyImage(img);
}

INSTANTIATE_TEST_SUITE_P(SharedAndPlain, Backend, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "plain" : "shared"; });

TEST(BackendVisual, OtherVisualIsRefusedWithOneMessage) {
  xvfb_server server("320x240x16");
  ASSERT_NE(server.dpy(), nullptr);
  x11_backend_set_display(server.dpy());
  x11_backend_set_error_pause_ms(0);
  jrt_read_config();
  const Window w = server.window(0, 0, 0, 30, 30, tag_of(0x201).c_str(), "test");
  wndw r;
  r.appWindow = 0x201;
  testing::internal::CaptureStderr();
  x11_window_backend.InitializeWindow(&r);
  uint32_t px = kRed;
  EXPECT_EQ(x11_window_backend.PaintPix(&r, 0, 0, 1, 1, 0, &px, nullptr, nullptr), 1);
  r.dirty_w = r.dirty_h = 1;
  x11_window_backend.DoSwap(&r);
  x11_window_backend.DoSwap(&r);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.initialised, 1) << "refused once, not searched again";
  EXPECT_TRUE(x11_backend_buffers(&r).refused);
  size_t count = 0;
  for (size_t at = err.find("cannot be painted"); at != std::string::npos;
       at = err.find("cannot be painted", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << err;
  EXPECT_EQ(err.find("DoSwap - ERROR"), std::string::npos);
  x11_window_backend.ReleaseWindow(&r);
  XDestroyWindow(server.dpy(), w);
  x11_backend_set_display(nullptr);
}

}  // namespace
