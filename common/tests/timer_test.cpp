#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/zyk_common.h"

namespace {

using Clock = std::chrono::steady_clock;

int thread_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// Exposes the fields so the interval rule can be fed exact tick counts.
struct Probe : Timer_hires {
  void set(int64_t start, int64_t stop) {
    m_start = start;
    m_stop = stop;
  }
};

TEST(Timer, IntervalRuleAddsOneSecondToNonPositiveIntervals) {
  Probe t;
  const int64_t f = t.get_frequency();
  ASSERT_GT(f, 0);
  t.set(5000, 5000);
  EXPECT_EQ(t.get_delta_count(), 0);
  EXPECT_EQ(t.get_delta_milli(), 1000);
  EXPECT_EQ(t.get_delta_micro(), 1000000);
  EXPECT_EQ(t.elapsed_millisecs(10, 9), (f - 1) / (f / 1000));
  EXPECT_EQ(t.elapsed_microsecs(0, f / 4), 250000);
  EXPECT_EQ(t.elapsed_millisecs(0, 3 * f / 2), 1500);
  EXPECT_EQ(t.get_counts_per_milli(1000), f);
  EXPECT_EQ(t.get_counts_per_milli(3), 3 * f / 1000);
}

TEST(Timer, CopyTakesAllFields) {
  Probe a;
  a.set(1, 1 + a.get_frequency() / 2);
  Timer_hires b;
  b = a;
  EXPECT_EQ(b.get_delta_count(), a.get_delta_count());
  Sleep_spin s1, s2;
  s1.start();
  s1.stop();
  s2 = s1;
  EXPECT_EQ(s2.get_delta_count(), s1.get_delta_count());
}

TEST(Timer, MeasuresRealTime) {
  Timer_hires t;
  t.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.stop();
  EXPECT_GE(t.get_delta_milli(), 20);
  int64_t now1, now2;
  t.get_time(&now1);
  t.get_time(&now2);
  EXPECT_LE(now1, now2);
}

TEST(SleepSpin, ConsecutiveWaitsReturnTheIntervalApart) {
  Sleep_spin s;
  s.start();
  const int before = thread_nice();
  const auto before_restart = Clock::now();
  EXPECT_LE(s.wait(0), 0);  // restarts the timer
  auto previous_return = Clock::now();
  EXPECT_EQ(thread_nice(), before);

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The caller's own time counts against the wait; a loaded machine may have taken longer than
  // the 30 ms asked for, so the bound comes from the time that really passed.
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                          previous_return);
  int slack = s.wait(100);
  if (used.count() < 99) {
    EXPECT_GT(slack, 0);
    EXPECT_LE(slack, 100 - used.count() + 1);
  }
  // Due 100 ms after the previous return, so at least 100 ms after a reading taken before it (a
  // reading after it may come late on a loaded machine).
  EXPECT_GE(Clock::now() - before_restart, std::chrono::milliseconds(100));
  EXPECT_EQ(thread_nice(), before);

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(s.wait(100), -50);  // already late: returns at once with the lateness
}

TEST(SleepSpin, ShortWaitSpinsUntilDue) {
  Sleep_spin s;
  s.start();
  auto t0 = Clock::now();
  EXPECT_GT(s.wait(10), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(9));
}

TEST(SleepSpin, SpinMicroReturnsTheOvershoot) {
  Sleep_spin s;
  EXPECT_LE(s.spin_micro(0), 0);
  auto t0 = Clock::now();
  EXPECT_LE(s.spin_micro(2000), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(2000));
}

TEST(Timer, ReturnAfterIntervalBusyWaitsFromStart) {
  Timer_hires t;
  t.start();
  auto t0 = Clock::now();
  EXPECT_LE(t.return_after_interval_micro(3000), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(2900));
}

}  // namespace
