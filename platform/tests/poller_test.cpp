#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/poller.h"

namespace {

using zyk::platform::Poller;

constexpr int64_t kNoLimit = -1;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~SocketPair() {
    for (int f : fd) close(f);
  }
};

TEST(Poller, ReportsEachDescriptorWithItsDataAndInterest) {
  Poller poller;
  ASSERT_TRUE(poller.open());
  SocketPair a, b;
  int tag_a = 0, tag_b = 0;
  ASSERT_TRUE(poller.add(a.fd[0], &tag_a));
  ASSERT_TRUE(poller.add(b.fd[0], &tag_b));
  Poller::Event events[4];
  EXPECT_EQ(poller.wait(events, 4, 0), 0);  // nothing ready, no wake: a time-out

  ASSERT_EQ(write(b.fd[1], "x", 1), 1);
  ASSERT_EQ(poller.wait(events, 4, kNoLimit), 1);
  EXPECT_EQ(events[0].data, &tag_b);
  EXPECT_TRUE(events[0].readable);
  EXPECT_FALSE(events[0].writable);

  // Room to write is reported only once asked for, and not after the descriptor is removed.
  ASSERT_TRUE(poller.remove(b.fd[0]));
  ASSERT_TRUE(poller.modify(a.fd[0], &tag_a, true));
  ASSERT_EQ(poller.wait(events, 4, kNoLimit), 1);
  EXPECT_EQ(events[0].data, &tag_a);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);

  // A peer that hangs up reads as readable: the next read tells.
  ASSERT_TRUE(poller.modify(a.fd[0], &tag_a, false));
  close(a.fd[1]);
  a.fd[1] = -1;
  ASSERT_EQ(poller.wait(events, 4, kNoLimit), 1);
  EXPECT_TRUE(events[0].readable);
}

TEST(Poller, WakeEndsAWaitOnceAndLatchesWhenNobodyWaits) {
  Poller poller;
  ASSERT_TRUE(poller.open());
  Poller::Event events[2];
  // Given before the wait, twice: one wait ends at once, and the wake is consumed by it.
  poller.wake();
  poller.wake();
  ASSERT_EQ(poller.wait(events, 2, kNoLimit), 1);
  EXPECT_EQ(events[0].data, nullptr);
  EXPECT_EQ(poller.wait(events, 2, 0), 0);

  // From another thread while the wait has no limit.
  std::thread waker([&] { poller.wake(); });
  ASSERT_EQ(poller.wait(events, 2, kNoLimit), 1);
  EXPECT_EQ(events[0].data, nullptr);
  waker.join();
}

TEST(Poller, RefusesWhatItCannotWatchAndGivesItsDescriptorsBack) {
  const int lowest_free = dup(0);  // what the next descriptor made will be, with none leaked
  close(lowest_free);
  {
    Poller poller;
    ASSERT_TRUE(poller.open());
    ASSERT_TRUE(poller.open());  // open already: nothing new is made
    const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(poller.add(file, &poller));
    EXPECT_EQ(errno, EPERM);
    close(file);
    poller.close();
    EXPECT_FALSE(poller.is_open());
    ASSERT_TRUE(poller.open());  // and again, closed by its destructor
  }
  const int after = dup(0);
  EXPECT_EQ(after, lowest_free);
  close(after);
}

}  // namespace
