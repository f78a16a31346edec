// What a caller of the mini coordinator sends before it is authenticated reaches the standard
// error stream only escaped and bounded: no terminal control, no forged lines.
#include <gtest/gtest.h>

#include <string>

#include "common/tests/log_capture.h"
#include "protocol/mini_coordinator.h"
#include "protocol/tests/coord_peer.h"

namespace {

using coord_test::Peer;

TEST(MiniCoordinatorOutput, PeerBytesArePrintedEscaped) {
  const int port = run_mini_coordinator("SingleSignOnescaped:key");
  ASSERT_GT(port, 0);
  struct Case {
    std::string first;   // the caller's identity string (NUL added)
    std::string second;  // its conference ID, when the identity is right
    std::string shown;   // how the standard error stream shows the offending string
  };
  const Case cases[] = {
      {"\x1b[2J\nHBQ: keys match", "", "got response \\x1b[2J\\x0aHBQ: keys match\n"},
      {kMiniReceiverIdentity, "wrong\r\x07id", "received(wrong\\x0d\\x07id)\n"},
  };
  for (const Case& c : cases) {
    zyk::test::log_capture capture;
    Peer viewer = Peer::connect_to(port);
    ASSERT_EQ(viewer.next(), kMiniCoordinatorIdentity);
    viewer.send(c.first);
    if (!c.second.empty()) viewer.send(c.second);
    // Everything about this caller is written before its connection is closed.
    EXPECT_TRUE(viewer.closed_within(coord_test::kWaitMs));
    const std::string text = capture.text();
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
  }
}

}  // namespace
