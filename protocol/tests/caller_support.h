// Callers wired to scripted peers for the endpoint, handshake and dispatcher tests.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "protocol/caller.h"
#include "protocol/tests/coord_peer.h"

namespace coord_test {

// A Caller that connected itself (a sender's or viewer's end) to a scripted coordinator.
struct ConnectedCaller {
  std::unique_ptr<Caller> caller;
  Peer coordinator;
};

inline ConnectedCaller connected_caller(int role, const char* nick = "nick",
                                        const char* conf = "conf", const char* key = "key") {
  ConnectedCaller c;
  int port = 0;
  int listener = listen_any(&port);
  c.caller = std::make_unique<Caller>();
  EXPECT_EQ(c.caller->connect(port, "127.0.0.1", role, nick, conf, key), 1);
  c.coordinator = Peer(accept(listener, nullptr, nullptr));
  ::close(listener);
  c.caller->startreadthread();
  return c;
}

// The coordinator's side of one caller: a Caller on one end of a socket pair, the raw peer on the
// other.
struct AcceptedCaller {
  std::unique_ptr<Caller> caller;
  Peer remote;
};

inline AcceptedCaller accepted_caller(bool start_reader = true) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Descriptors are never 0 in the system; socketpair gives 3 or above here anyway.
  AcceptedCaller a{std::make_unique<Caller>(fds[0]), Peer(fds[1])};
  if (start_reader) a.caller->startreadthread();
  return a;
}

}  // namespace coord_test
