// hbq_host's window set against libhbq_receiver.so loaded by path, as the host loads it, and an
// in-process sender: renders from the host's own thread with a region of 3 x 3 boxes, and goes
// on after a window is shut down and registered again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "receiver/tests/plugin_fake_sender.h"
#include "tools/pluginhost/host_windows.h"
#include "tools/pluginhost/plugin_library.h"

namespace {

using plugin_test::fake_sender;

constexpr int W = 37, H = 23;  // sides the 3 x 3 grid does not divide

// The frame as the framebuffer shows it: the stripe's rows top-down.
std::vector<uint32_t> shown(uint32_t seed) {
  const auto px = plugin_test::stripe(W, H, seed);
  std::vector<uint32_t> fb(px.size());
  for (int r = 0; r < H; ++r) std::copy_n(px.begin() + (H - 1 - r) * W, W, fb.begin() + r * W);
  return fb;
}

// Waits for the window's n-th render.
bool wait_frames(host_window* w, int64_t n) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(plugin_test::kWaitMs);
  while (w->frames.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<uint32_t> framebuffer(host_window* w) {
  std::lock_guard<std::mutex> hold(w->fb_lock);
  return w->fb;
}

TEST(HostWindows, RenderThreadBoxesAndReregistration) {
  plugin_library api;
  std::string error;
  ASSERT_TRUE(load_plugin_library(HBQ_RECEIVER_PATH, &api, &error)) << error;
  window_set& set = window_set::instance();
  set.configure(api, render_mode::thread, W, H, 3, "127.0.0.1");

  fake_sender s("host-itest", "k");
  ASSERT_TRUE(set.register_window(0x301, s.text(), "unused"));
  ASSERT_TRUE(set.register_window(0x301, s.text(), "unused"));  // the same again: no new call
  ASSERT_TRUE(s.wait_sessions(1));
  host_window* w = set.windows().at(0);
  EXPECT_EQ(w->senders, 1);

  ASSERT_TRUE(s.frame(0x301, 1, W, H, 7));
  ASSERT_TRUE(wait_frames(w, 1));
  EXPECT_EQ(framebuffer(w), shown(7));

  set.reregister(w);
  EXPECT_EQ(w->frames_at_reregistration, 1);
  ASSERT_TRUE(s.frame(0x301, 2, W, H, 8));
  ASSERT_TRUE(wait_frames(w, 2));
  EXPECT_EQ(framebuffer(w), shown(8));

  set.shut_down_all();
  const host_figures f = set.figures();
  EXPECT_EQ(f.frames, 2);
  EXPECT_EQ(f.windows, 1);
  EXPECT_EQ(s.sessions(), 1u);
}

}  // namespace
