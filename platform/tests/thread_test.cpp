/*
 * Tests the thread wrapper's join result and detaching, priority changes that may be refused, and
 * thread-local slots where 0 means none.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/eventually.h"

namespace {

namespace p = zyk::platform;

TEST(Thread, JoinReturnsTheResult) {
  p::Thread t;
  ASSERT_TRUE(t.start([] { return 42; }));
  EXPECT_TRUE(t.joinable());
  EXPECT_EQ(t.join(), 42);
  EXPECT_FALSE(t.joinable());
  // The first join emptied the object, so a second finds no thread and reports -1.
  EXPECT_EQ(t.join(), -1);
}

TEST(Thread, DroppedThreadRunsOn) {
  std::atomic<bool> ran{false};
  {
    p::Thread t;
    ASSERT_TRUE(t.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = true;
      return 0;
    }));
  }
  // The Thread went out of scope unjoined, which detaches it, yet its body still sets ran.
  EXPECT_TRUE(zyk::test::eventually([&] { return ran.load(); }, 120000));
  std::atomic<bool> detached{false};
  ASSERT_TRUE(p::start_detached([&] { detached = true; }));
  EXPECT_TRUE(zyk::test::eventually([&] { return detached.load(); }, 120000));
}

TEST(Priority, RaiseIsRefusedOrTakenAndRestoreAlwaysWorks) {
  // Runs on a fresh thread, so any change to the nice value never stays on the test's main thread.
  std::thread t([] {
    int before = p::current_thread_priority();
    bool raised = p::raise_current_thread_priority();
    // An allowed raise lowers the nice value by one; a refused one leaves it as it was.
    EXPECT_EQ(p::current_thread_priority(), raised ? before - 1 : before);
    EXPECT_TRUE(p::set_current_thread_priority(before));
    EXPECT_EQ(p::current_thread_priority(), before);
  });
  t.join();
}

TEST(Tls, SlotZeroIsNoneAndValuesArePerThread) {
  unsigned slot = p::tls_alloc();
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(p::tls_get(0), nullptr);
  EXPECT_FALSE(p::tls_set(0, &slot));
  int mine = 1, theirs = 2;
  EXPECT_TRUE(p::tls_set(slot, &mine));
  std::thread t([&] {
    // A new thread sees null in the slot until it sets its own value, and its set leaves the main
    // thread's value untouched.
    EXPECT_EQ(p::tls_get(slot), nullptr);
    p::tls_set(slot, &theirs);
    EXPECT_EQ(p::tls_get(slot), &theirs);
  });
  t.join();
  EXPECT_EQ(p::tls_get(slot), &mine);
  p::tls_free(slot);
}

}  // namespace
