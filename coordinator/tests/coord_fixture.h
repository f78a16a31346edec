// The scripted steps of one pairing against a coordinator.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "protocol/tests/coord_peer.h"

namespace coord_test {

// One sender and one viewer of a conference, walked through the coordinator's messages. Each step
// checks what the coordinator sends and records the cookies and the port.
struct Pairing {
  Peer sender;
  Peer viewer;
  std::string S;  // the sender's cookie at the coordinator
  std::string V;  // the viewer's
  std::string P;  // the data port issued

  static Pairing join(int coord_port, const std::string& conf, const std::string& nick = "nick") {
    Pairing p;
    p.sender = Peer::connect_to(coord_port);
    EXPECT_TRUE(handshake_sender(p.sender, conf));
    p.viewer = Peer::connect_to(coord_port);
    EXPECT_TRUE(handshake_viewer(p.viewer, conf, nick));
    return p;
  }

  // "Nominate V nick" arrives at the sender.
  void nominated(const std::string& nick = "nick") {
    auto m = sender.next();
    ASSERT_TRUE(m) << "no Nominate";
    V = word(*m, 1);
    EXPECT_EQ(*m, "Nominate " + V + " " + nick);
  }
  // "Approve V" answered with "Listen V P".
  void approved() {
    sender.send("Approve " + V + " ");
    auto m = sender.next();
    ASSERT_TRUE(m) << "no Listen";
    P = word(*m, 2);
    EXPECT_EQ(*m, "Listen " + V + " " + P);
  }
  // "Listening V P" forwarded to the viewer as "Connect S P".
  void listening() {
    sender.send("Listening " + V + " " + P);
    auto m = viewer.next();
    ASSERT_TRUE(m) << "no Connect";
    S = word(*m, 1);
    EXPECT_EQ(*m, "Connect " + S + " " + P);
  }
  // "Connected S P" forwarded to the sender, confirmed, and the viewer gets its farewell.
  void completed() {
    viewer.send("Connected " + S + " " + P);
    EXPECT_EQ(sender.next(), "Remoteseat Happy " + V + " " + P);
    sender.send("Sender Happy " + V + " " + P);
    EXPECT_EQ(viewer.next(), "Adios " + V + " ");
  }
  void run_to_end() {
    nominated();
    approved();
    listening();
    completed();
  }
};

}  // namespace coord_test
