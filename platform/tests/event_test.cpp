/*
 * Tests the auto-reset event's latching, time-outs and one-waiter-per-set release, and that the
 * monotonic clock advances at least as far as a real sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/lock.h"

namespace {

using zyk::platform::AutoResetEvent;
using Clock = std::chrono::steady_clock;

TEST(AutoResetEvent, SignalWithNobodyWaitingEndsTheNextWaitOnly) {
  AutoResetEvent e;
  e.set();
  e.set();  // latched once, not counted
  // The two sets left one latched signal: the first zero wait takes it, the second finds none.
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));
  e.set();
  EXPECT_TRUE(e.wait(AutoResetEvent::kInfinite));
}

TEST(AutoResetEvent, TimedWaitTimesOut) {
  AutoResetEvent e;
  auto t0 = Clock::now();
  EXPECT_FALSE(e.wait(50));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(AutoResetEvent, SetWakesAWaiter) {
  AutoResetEvent e;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = e.wait(10000); });
  // The sleep gives the waiter time to block first, so the set normally reaches a sleeping thread
  // rather than latching.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.set();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(e.wait(0));  // the wake consumed the signal
}

TEST(AutoResetEvent, OneSetReleasesOneOfTwoWaiters) {
  AutoResetEvent e;
  std::atomic<int> woken{0};
  std::thread a([&] { woken += e.wait(300); });
  std::thread b([&] { woken += e.wait(300); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  e.set();
  a.join();
  b.join();
  // Each wait adds 1 when signalled and 0 on time-out, so a total of 1 means exactly one of the
  // two 300 ms waits got the single set.
  EXPECT_EQ(woken, 1);
}

TEST(Clock, MonotonicNanoseconds) {
  int64_t a = zyk::platform::monotonic_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int64_t b = zyk::platform::monotonic_ticks();
  // 5 ms of sleep must show as at least 5 * kTicksPerSecond / 1000 ticks.
  EXPECT_GE(b - a, 5 * zyk::platform::kTicksPerSecond / 1000);
}

}  // namespace
