#include "receiver/plugin/plugin_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/tests/log_capture.h"
#include "receiver/engine/diag.h"

namespace {

std::atomic<int> g_pixels_released{0};
void count_release(void* p) {
  ++g_pixels_released;
  free(p);
}

std::vector<uint64_t>& announced() {
  static std::vector<uint64_t> ids;
  return ids;
}
wndw* g_render_target = nullptr;

void remember(uint64_t id) { announced().push_back(id); }
// What a viewer that renders from inside the callback does: takes the pending image under the
// render lock (the same thread holds it already) and signals.
void render_at_once(uint64_t id) {
  remember(id);
  wndw* w = g_render_target;
  w->image_lock.lock();
  void* image = w->pending_image;
  w->pending_image = nullptr;
  w->image_lock.unlock();
  w->render_lock.lock();
  release_swapimg(static_cast<swapimg*>(w->current_image));
  w->current_image = image;
  w->render_done.signal();
  w->render_lock.unlock();
}

struct PluginBackend : testing::Test {
  wndw w;
  const window_backend& b = plugin_window_backend;

  void SetUp() override {
    w.appWindow = 0x42;
    w.dirty_x = 10;
    w.dirty_y = 20;
    w.dirty_w = 30;
    w.dirty_h = 40;
    g_render_target = &w;
    announced().clear();
    g_pixels_released = 0;
    plugin_state& s = plugin();
    s.registered_windows.clear();
    s.parked_windows.clear();
    s.frame_ready_fn = nullptr;
  }
  void TearDown() override {
    release_swapimg(static_cast<swapimg*>(w.pending_image));
    release_swapimg(static_cast<swapimg*>(w.current_image));
    release_patches(static_cast<img*>(w.patches));
  }
  void paint(int x) {
    EXPECT_EQ(b.PaintPix(&w, x, 0, 1, 1, 0, malloc(4), count_release, nullptr), 0);
  }
  void swap_quietly() {
    zyk::test::log_capture quiet;
    b.DoSwap(&w);
  }
};

TEST_F(PluginBackend, InitializeGivesTheWindowItselfAsDestination) {
  b.InitializeWindow(&w);
  EXPECT_EQ(w.initialised, 1);
  EXPECT_EQ(w.localWindow, 0x42u);
  EXPECT_EQ(w.width, 1600);
  EXPECT_EQ(w.height, 1200);
  EXPECT_EQ(w.draw_context, 1u);

  wndw none;
  b.InitializeWindow(&none);
  EXPECT_EQ(none.initialised, 0);
  EXPECT_EQ(none.localWindow, 0u);
  EXPECT_EQ(none.draw_context, 1u);
}

TEST_F(PluginBackend, SwapWithoutPatchesKeepsThePendingImage) {
  paint(1);
  swap_quietly();
  void* pending = w.pending_image;
  zyk::test::log_capture capture;
  b.DoSwap(&w);
  b.DoSwap(&w);  // a line that can come once per frame prints once a second at most
  b.DoSwap(&w);
  EXPECT_EQ(capture.text(), "swap called but no image data\n");
  EXPECT_EQ(w.pending_image, pending);
}

TEST_F(PluginBackend, SwapImageHoldsTheDirtyRectangleAndPatchesNewestFirst) {
  plugin().registered_windows.insert(0x42);
  paint(1);
  paint(2);
  zyk::test::log_capture capture;
  b.DoSwap(&w);
  EXPECT_EQ(capture.text(), "frameReady() not called because it is not set\n");
  auto* image = static_cast<swapimg*>(w.pending_image);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->left, 10);
  EXPECT_EQ(image->top, 20);
  EXPECT_EQ(image->right, 40);
  EXPECT_EQ(image->bottom, 60);
  ASSERT_NE(image->patches, nullptr);
  EXPECT_EQ(image->patches->x, 2);
  EXPECT_EQ(image->patches->next->x, 1);
  EXPECT_EQ(w.patches, nullptr);
}

TEST_F(PluginBackend, UnregisteredWindowIsParkedAndKeepsOnlyTheNewestImage) {
  paint(1);
  paint(2);
  zyk::test::log_capture capture;
  b.DoSwap(&w);
  paint(3);
  b.DoSwap(&w);
  EXPECT_EQ(capture.text(), "") << "a trace, verbose only";
  EXPECT_EQ(g_pixels_released, 2) << "the older image went with both its patches";
  EXPECT_EQ(plugin().parked_windows.count(0x42), 1u);
  EXPECT_EQ(static_cast<swapimg*>(w.pending_image)->patches->x, 3);
  EXPECT_TRUE(announced().empty());
}

TEST_F(PluginBackend, RegisteredWindowIsAnnouncedSignExtended) {
  w.appWindow = 0x80000001u;
  plugin().registered_windows.insert(int64_t(int32_t(0x80000001u)));
  plugin().frame_ready_fn = render_at_once;
  paint(1);
  const int64_t missed = plugin().renders_missed;
  b.DoSwap(&w);
  EXPECT_EQ(plugin().renders_missed, missed) << "a render from inside the callback ends the wait";
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0], 0xFFFFFFFF80000001ull);
  EXPECT_EQ(w.pending_image, nullptr);
  EXPECT_NE(w.current_image, nullptr);
}

TEST_F(PluginBackend, ViewerThatNeverRendersCostsTheRenderWait) {
  plugin().registered_windows.insert(0x42);
  plugin().frame_ready_fn = remember;
  paint(1);
  const int64_t missed = plugin().renders_missed;
  const auto started = std::chrono::steady_clock::now();
  b.DoSwap(&w);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_EQ(plugin().renders_missed, missed + 1) << "the wait ended by running out";
  EXPECT_EQ(announced().size(), 1u);
}

TEST_F(PluginBackend, DroppedPatchesAreReleasedWithTheirPixels) {
  paint(1);
  paint(2);
  b.DropPatches(&w);
  EXPECT_EQ(w.patches, nullptr);
  EXPECT_EQ(g_pixels_released, 2);
}

// Patches without a frame end: what a window, and what a session's windows together, may hold.
TEST(PluginBound, UnswappedPatchesStayWithinTheBoundAndTheOverflowIsDropped) {
  struct row {
    const char* name;
    int windows;
    int32_t size;       // each window's width and height (its frame is size x size x 4 bytes)
    int32_t stripe_h;   // stripes of size x stripe_h
    int64_t limit;      // what the session may hold
  };
  const int64_t default_frame = 1600ll * 1200 * 4;
  const row rows[] = {
      {"one_window", 1, 1000, 100, kUnswappedFrames * default_frame},
      {"big_windows", 4, 16384, 256, kSessionHeldBytes},
  };
  const window_backend& b = plugin_window_backend;
  for (const row& r : rows) {
    std::unique_ptr<window_table> table(window_table_create());
    const int64_t overflowed = plugin().frames_overflowed.load();
    g_pixels_released = 0;
    int painted = 0;
    zyk::test::log_capture quiet;
    for (int i = 0; i < r.windows; ++i) {
      wndw& w = table->records[i];
      w.width = w.height = r.size;
      const int64_t stripe = int64_t(r.size) * r.stripe_h * 4;
      for (int64_t sent = 0; sent < 2 * r.limit; sent += stripe, ++painted) {
        // The backend never reads the pixels: a token buffer stands for the stripe.
        void* token = malloc(4);
        if (b.PaintPix(&w, 0, 0, r.size, r.stripe_h, 0, token, count_release, nullptr)) {
          count_release(token);  // refused: the engine releases it
        }
        ASSERT_LE(table->unswapped_bytes.load(), r.limit) << r.name;
      }
    }
    EXPECT_GT(plugin().frames_overflowed.load(), overflowed) << r.name;
    EXPECT_GT(g_pixels_released, 0) << r.name << ": the overflow is released";
    for (int i = 0; i < r.windows; ++i) b.ReleaseWindow(&table->records[i]);
    EXPECT_EQ(g_pixels_released, painted) << r.name << ": everything released at the end";
    EXPECT_EQ(table->unswapped_bytes.load(), 0) << r.name;
  }
}

// Frames of windows the viewer never registered are parked; what a session parks counts toward
// its bound and the oldest parked images go first. Six such windows once held 3,094 MB.
TEST(PluginBound, ParkedImagesOfUnregisteredWindowsStayWithinTheSessionBound) {
  const window_backend& b = plugin_window_backend;
  plugin().registered_windows.clear();
  plugin().parked_windows.clear();
  std::unique_ptr<window_table> table(window_table_create());
  const int64_t dropped = receiver_refusals().parked_over_bound.load();
  g_pixels_released = 0;
  constexpr int kWindows = 6;
  constexpr int32_t kSide = 8192;  // a frame of 256 MiB; four may wait unswapped per window
  constexpr int kFramesEach = 2;
  int painted = 0;
  zyk::test::log_capture quiet;
  for (int i = 0; i < kWindows; ++i) {
    wndw* w = find_window(table.get(), uint32_t(0x700 + i), 1);
    ASSERT_NE(w, nullptr);
    w->width = w->height = kSide;
    w->dirty_w = w->dirty_h = kSide;
    for (int f = 0; f < kFramesEach; ++f) {
      void* token = malloc(4);  // the backend never reads the pixels
      ++painted;
      // A row under half the frame: 128 MiB with what the heap adds to it.
      if (b.PaintPix(w, 0, 0, kSide, kSide / 2 - 1, 0, token, count_release, nullptr)) {
        count_release(token);
      }
      b.DoSwap(w);
      ASSERT_LE(table->held_bytes(), kSessionHeldBytes) << "window " << i << " frame " << f;
    }
  }
  EXPECT_GT(receiver_refusals().parked_over_bound.load(), dropped);
  // Each swap parks 128 MiB and replaces its window's earlier image; four images fit, but the
  // frame being painted needs room beside its window's parked one, so the newest three keep
  // theirs.
  for (int i = 0; i < kWindows; ++i) {
    EXPECT_EQ(table->records[i].pending_image != nullptr, i >= kWindows - 3) << "window " << i;
  }
  for (int i = 0; i < kWindows; ++i) b.ReleaseWindow(&table->records[i]);
  EXPECT_EQ(g_pixels_released, painted) << "everything released at the end";
  EXPECT_EQ(table->held_bytes(), 0);
}

// Swap images of registered windows count in the session's bound too (pending and shown): a
// viewer that does not render lets a sender's windows hold no more than the bound, the frames
// past it are dropped, and a parked image that is shown counts as its window's.
TEST(PluginBound, ImagesOfRegisteredWindowsCountInTheSessionBound) {
  const window_backend& b = plugin_window_backend;
  plugin().registered_windows.clear();
  plugin().parked_windows.clear();
  std::unique_ptr<window_table> table(window_table_create());
  const int64_t overflowed = plugin().frames_overflowed.load();
  g_pixels_released = 0;
  constexpr int kWindows = 12;
  constexpr int32_t kSide = 4096;  // a frame of 64 MiB
  int painted = 0;
  zyk::test::log_capture quiet;
  for (int i = 0; i < kWindows; ++i) {
    wndw* w = find_window(table.get(), uint32_t(0x800 + i), 1);
    plugin().registered_windows.insert(widen_window_id(w->appWindow));
    w->width = w->height = kSide;
    w->dirty_w = w->dirty_h = kSide;
    for (int f = 0; f < 2; ++f) {
      void* token = malloc(4);  // the backend never reads the pixels
      ++painted;
      if (b.PaintPix(w, 0, 0, kSide, kSide, 0, token, count_release, nullptr)) {
        count_release(token);
      }
      b.DoSwap(w);
      ASSERT_LE(table->held_bytes(), kSessionHeldBytes) << "window " << i << " frame " << f;
    }
  }
  EXPECT_GT(table->window_bytes.load(), kSessionHeldBytes / 2);
  EXPECT_EQ(table->parked_bytes.load(), 0);
  EXPECT_GT(plugin().frames_overflowed.load(), overflowed) << "frames past the bound dropped";
  EXPECT_LE(table->held_peak.load(), kSessionHeldBytes);

  // A parked window's image, then shown: it moves from parked to the window's.
  for (int i = 0; i < kWindows; ++i) b.ReleaseWindow(&table->records[i]);
  wndw* parked = find_window(table.get(), 0x900, 1);
  parked->dirty_w = parked->dirty_h = 16;
  void* token = malloc(4);
  ++painted;
  if (b.PaintPix(parked, 0, 0, 16, 16, 0, token, count_release, nullptr)) count_release(token);
  b.DoSwap(parked);
  const int64_t held = table->parked_bytes.load();
  EXPECT_GT(held, 0);
  EXPECT_EQ(table->window_bytes.load(), 0);
  unpark_swapimg(static_cast<swapimg*>(parked->pending_image));
  EXPECT_EQ(table->parked_bytes.load(), 0);
  EXPECT_EQ(table->window_bytes.load(), held);
  b.ReleaseWindow(parked);
  EXPECT_EQ(g_pixels_released, painted) << "everything released at the end";
  EXPECT_EQ(table->held_bytes(), 0);
  plugin().registered_windows.clear();
}

TEST(RenderWait, TimesOutWithTheWinsockCodeAndWaitsAtLeastTenMs) {
  Mutex lock;
  Event done;
  lock.lock();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(render_wait(&done, &lock, 0), 10060);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9));
  done.signal();
  EXPECT_EQ(render_wait(&done, &lock, 100), 0);
  lock.unlock();
}

}  // namespace
