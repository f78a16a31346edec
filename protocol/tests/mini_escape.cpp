// What a caller of the mini coordinator sends before it is authenticated reaches the standard
// error stream only escaped and bounded: no terminal control, no forged lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "protocol/mini_coordinator.h"
#include "protocol/tests/coord_peer.h"

namespace {

using coord_test::now_ms;
using coord_test::Peer;

// Standard error into a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    m_saved = dup(2);
    m_file = std::tmpfile();
    dup2(fileno(m_file), 2);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    std::fclose(m_file);
  }
  std::string text() {
    std::fflush(stderr);
    std::string all;
    std::rewind(m_file);
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, m_file)) > 0) all.append(chunk, n);
    return all;
  }
  // Waits until needle has been written, at most ms.
  bool shows(const std::string& needle, int ms = coord_test::kWaitMs) {
    const int deadline = now_ms() + ms;
    while (text().find(needle) == std::string::npos) {
      if (now_ms() > deadline) return false;
      usleep(20000);
    }
    return true;
  }

 private:
  int m_saved = -1;
  FILE* m_file = nullptr;
};

TEST(MiniCoordinatorOutput, PeerBytesArePrintedEscaped) {
  const int port = run_mini_coordinator("SingleSignOnescaped:key");
  ASSERT_GT(port, 0);
  struct Case {
    std::string first;   // the caller's identity string (NUL added)
    std::string second;  // its conference ID, when the identity is right
    std::string shown;   // how the standard error stream shows the offending string
    std::string refusal;
  };
  const Case cases[] = {
      {"\x1b[2J\nHBQ: keys match", "", "got response \\x1b[2J\\x0aHBQ: keys match\n",
       "rejecting an unanticipated caller"},
      {kMiniReceiverIdentity, "wrong\r\x07id", "received(wrong\\x0d\\x07id)\n",
       "expected(escaped)"},
  };
  for (const Case& c : cases) {
    CapturedStderr captured;
    Peer viewer = Peer::connect_to(port);
    ASSERT_EQ(viewer.next(), kMiniCoordinatorIdentity);
    viewer.send(c.first);
    if (!c.second.empty()) viewer.send(c.second);
    EXPECT_TRUE(viewer.closed_within(coord_test::kWaitMs));
    ASSERT_TRUE(captured.shows(c.refusal)) << captured.text();
    const std::string text = captured.text();
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
  }
}

}  // namespace
