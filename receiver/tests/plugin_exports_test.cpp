// The fence between the viewer's HBQ_Shutdown and frameReady: once HBQ_Shutdown has returned, no
// frameReady for the window runs, also when one was already running.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "receiver/plugin/hbq_receiver.h"
#include "receiver/plugin/plugin_backend.h"

namespace {

constexpr int64_t kWindow = 0x61;

// A frameReady that holds the painter until the test lets it go.
struct blocking_host {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  bool inside = false;
  bool release = false;
};
blocking_host g_host;

void hold_in_frame_ready(uint64_t) {
  std::unique_lock<std::mutex> hold(g_host.lock);
  ++g_host.calls;
  g_host.inside = true;
  g_host.changed.notify_all();
  g_host.changed.wait(hold, [] { return g_host.release; });
  g_host.inside = false;
}

struct Fence : testing::Test {
  void SetUp() override {
    plugin().registered_windows = {kWindow};
    plugin().parked_windows.clear();
    plugin().frame_ready_fn = hold_in_frame_ready;
    g_host.calls = 0;
    g_host.release = false;
  }
  bool wait_inside() {
    std::unique_lock<std::mutex> hold(g_host.lock);
    return g_host.changed.wait_for(hold, std::chrono::seconds(10), [] { return g_host.inside; });
  }
  void let_go() {
    std::lock_guard<std::mutex> hold(g_host.lock);
    g_host.release = true;
    g_host.changed.notify_all();
  }
  // Runs `end` on a thread while frameReady is held; it must not return before frameReady does.
  void check_fenced(std::function<void()> end) {
    std::thread painter([] { EXPECT_TRUE(announce_frame(kWindow, false, nullptr)); });
    ASSERT_TRUE(wait_inside());
    std::atomic<bool> returned{false};
    std::thread viewer([&] {
      end();
      returned = true;
    });
    // The end has begun once the window is no longer registered; it must still wait.
    for (;;) {
      std::lock_guard<Mutex> hold(plugin().startup_lock);
      if (!plugin().registered_windows.count(kWindow)) break;
    }
    EXPECT_FALSE(returned);
    let_go();
    painter.join();
    viewer.join();
    EXPECT_TRUE(returned);
  }
};

TEST_F(Fence, ShutdownWaitsForARunningFrameReadyAndNoneStartsAfter) {
  testing::internal::CaptureStderr();
  check_fenced([] { HBQ_Shutdown(uint64_t(kWindow)); });
  EXPECT_FALSE(announce_frame(kWindow, false, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_host.calls, 1);
}

}  // namespace
