// The scripted steps of one pairing against a coordinator.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A listener on a data port, as a program that holds it would keep (the same options as a
// sender's listener), so that the coordinator's own test of a "Port_In_Use " finds it taken.
class Held_port {
 public:
  explicit Held_port(const std::string& port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    m_held = bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(m_fd, 1) == 0;
  }
  ~Held_port() {
    if (m_fd >= 0) close(m_fd);
  }
  Held_port(const Held_port&) = delete;
  Held_port& operator=(const Held_port&) = delete;
  bool held() const { return m_held; }

 private:
  int m_fd;
  bool m_held = false;
};

}  // namespace coord_test
