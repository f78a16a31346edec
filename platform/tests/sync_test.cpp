#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Mutex, DestroyingTwiceOrNeverBuiltIsHarmless) {
  alignas(Mutex) static unsigned char storage[sizeof(Mutex)];
  Mutex* m = new (storage) Mutex;
  EXPECT_EQ(m->inited, 1);
  m->~Mutex();
  // What the first destruction left in memory is what the second one reads.
  asm volatile("" : : "r"(storage) : "memory");
  m = std::launder(reinterpret_cast<Mutex*>(storage));
  m->~Mutex();  // deletes nothing the second time (the sanitizers would see a second delete)

  memset(storage, 0, sizeof storage);
  reinterpret_cast<Mutex*>(storage)->~Mutex();
}

TEST(Mutex, HolderMayTakeItAgain) {
  Mutex m;
  std::lock_guard<Mutex> outer(m);
  std::lock_guard<Mutex> inner(m);
  bool other = true;
  std::thread t([&] { other = m.try_lock(); });
  t.join();
  EXPECT_FALSE(other);
}

TEST(Event, SignalWithNobodyWaitingEndsTheNextWait) {
  Event e;
  e.signal();
  auto t0 = Clock::now();
  EXPECT_TRUE(e.wait(120000));
  // At once: a wait that ran out would have taken its two minutes.
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(1));
  EXPECT_FALSE(e.wait(20));  // auto-reset: the signal was used up
}

TEST(Event, TimedWaitTimesOut) {
  Event e;
  Mutex m;
  std::lock_guard<Mutex> hold(m);
  auto t0 = Clock::now();
  EXPECT_FALSE(e.wait_unlocked(m, 40));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
}

// The way the system uses the pair: state under the Mutex, the Event as the condition.
TEST(Event, WorksAsAConditionVariable) {
  Mutex m;
  Event queued;
  std::deque<int> queue;
  constexpr int kItems = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      std::lock_guard<Mutex> hold(m);
      queue.push_back(i);
      queued.signal();
    }
  });
  int expected = 0;
  {
    std::lock_guard<Mutex> hold(m);
    while (expected < kItems) {
      while (queue.empty()) ASSERT_TRUE(queued.wait_unlocked(m, 10000));
      EXPECT_EQ(queue.front(), expected++);
      queue.pop_front();
    }
  }
  producer.join();
}

TEST(Mutex, ProcessWideLockIsCreatedOnce) {
  std::atomic<Mutex*> seen[8] = {};
  auto get = []() -> Mutex& {
    static Mutex& lock = *new Mutex;
    return lock;
  };
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, &get] { s = &get(); });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s.load(), &get());
}

// Waiters asleep on the word all wake from one call: a wake that reached one, or none, would
// leave a thread asleep and the test would not end.
TEST(WordWait, WakeReachesEveryWaiterAndAChangedWordIsNotWaitedOn) {
  std::atomic<int> word{0};
  zyk::platform::wait_on_word(word, 1);  // holds 0, not 1: returns at once

  constexpr int kWaiters = 4;
  std::atomic<int> asleep{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++asleep;
      while (word.load() == 0) zyk::platform::wait_on_word(word, 0);
    });
  }
  while (asleep.load() < kWaiters) std::this_thread::yield();
  word.store(1);
  zyk::platform::wake_word_waiters(word);
  for (auto& t : waiters) t.join();
}

}  // namespace
