// mini_get_string: one NUL-terminated string, a byte at a time, never past its buffer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "protocol/mini_coordinator.h"

namespace {

// Owns both ends of a connected Unix stream socket pair: tests read from a and write into b. The
// destructor closes only ends still at 0 or above, so a test that closes an end itself sets it to
// -1 first.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void send_text(const std::string& s) { ASSERT_EQ(write(b, s.data(), s.size()), (ssize_t)s.size()); }
};

TEST(MiniGetString, ReadsOneStringAndLeavesTheNext) {
  Pair p;
  p.send_text(std::string("HBQ 1.3 Receiver\0conf123\0", 25));
  char buf[256];
  // 17 is the 16 characters of "HBQ 1.3 Receiver" plus its NUL, so the count includes the
  // terminator and the second string is left unread for the next call.
  EXPECT_EQ(mini_get_string(p.a, buf, sizeof buf), 17);
  EXPECT_STREQ(buf, "HBQ 1.3 Receiver");
  EXPECT_EQ(mini_get_string(p.a, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "conf123");
}

TEST(MiniGetString, CutsAtTheMaximumAndLeavesTheRestUnread) {
  Pair p;
  p.send_text(std::string("abcdef\0", 7));
  char buf[4];
  // Four bytes are consumed, 'a' to 'd', and the fourth slot holds the NUL, so the buffer shows
  // "abc" and the next read starts at 'e': "ef" plus NUL is 3.
  EXPECT_EQ(mini_get_string(p.a, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "abc");
  char rest[8];
  EXPECT_EQ(mini_get_string(p.a, rest, sizeof rest), 3);
  EXPECT_STREQ(rest, "ef");
}

TEST(MiniGetString, PeerClosingBeforeTheNulIsAFailure) {
  Pair p;
  p.send_text("abc");
  close(p.b);
  p.b = -1;
  char buf[16];
  // The peer sent "abc" and closed without a NUL, so the call returns -1 rather than a partial
  // string.
  EXPECT_EQ(mini_get_string(p.a, buf, sizeof buf), -1);
  // Stays failed without spinning or blocking.
  EXPECT_EQ(mini_get_string(p.a, buf, sizeof buf), -1);
}

TEST(MiniGetString, EmptyStringIsOneByte) {
  Pair p;
  p.send_text(std::string("\0", 1));
  char buf[16];
  // Even an empty string consumes one byte, its NUL.
  EXPECT_EQ(mini_get_string(p.a, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "");
}

}  // namespace
